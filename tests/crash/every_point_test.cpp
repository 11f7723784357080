// Every write point of an update, cut in turn (Linux): the engine runs as a child under a tracer
// that kills it at the N-th system call that would change the data folder, before the call runs.
// After each cut the data folder must hold the old state or the new one, the next start (itself
// cut once more at a random point) must keep that, and the start after it must converge.
// The sweep of every point places one file at a time, so that point N is the same write in every
// run; with several files in flight the writes interleave differently from run to run, and a
// second sweep cuts such updates at random points.
#ifdef __linux__
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/crash/scenario.h"
#include "tests/crash/tracer.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace {

namespace fs = platform::fs;
using crash::TracedRun;
using crash::WritePoint;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "\n    " + l;
    return out;
}

std::string describe(const WritePoint& p) { return p.call + " " + p.target; }

// The index of the first point that `is` holds for, or the count when none does.
template <class Test>
std::size_t firstWhere(const std::vector<WritePoint>& points, Test is) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (is(points[i])) return i;
    }
    return points.size();
}

bool renameOnto(const WritePoint& p, const std::string& name) {
    return p.call == "rename" && p.target.ends_with(" -> " + name);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The update writes in its documented order: moves out of the active slot, the target's tidying,
// its record, its files, and the pointer last; nothing else touches the active slot.
void expectTheOrderOfWrites(const std::vector<WritePoint>& points) {
    const std::size_t record = firstWhere(points, [](const WritePoint& p) { return renameOnto(p, "b.vk"); });
    const std::size_t pointer =
        firstWhere(points, [](const WritePoint& p) { return renameOnto(p, "active"); });
    ASSERT_LT(record, points.size()) << "no rename onto b.vk";
    ASSERT_LT(pointer, points.size()) << "no rename onto active";
    EXPECT_LT(record, pointer);
    std::size_t lastActiveMove = 0, firstTargetTidy = points.size(), lastTargetTidy = 0;
    std::size_t firstFill = points.size(), lastFill = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const WritePoint& p = points[i];
        const bool intoPreservedA = p.target.find("preserved-game-a-") != std::string::npos;
        const bool intoPreservedB = p.target.find("preserved-game-b-") != std::string::npos;
        if (startsWith(p.target, "game-a")) {
            // The only write that names the active slot is a move of an unlisted file out of it.
            EXPECT_TRUE(p.call == "rename" && intoPreservedA)
                << "write into the active slot: " << describe(p);
        }
        if (intoPreservedA) lastActiveMove = i;
        const bool tidy = intoPreservedB ||
                          ((p.call == "unlink" || p.call == "unlinkat") && startsWith(p.target, "game-b/"));
        if (tidy) {
            firstTargetTidy = std::min(firstTargetTidy, i);
            lastTargetTidy = i;
        }
        const bool fill =
            (startsWith(p.target, "game-b/") && !tidy) || p.target.find(".part") != std::string::npos;
        if (fill) {
            firstFill = std::min(firstFill, i);
            lastFill = i;
        }
    }
    EXPECT_LT(lastActiveMove, firstTargetTidy);
    EXPECT_LT(lastTargetTidy, record);
    EXPECT_LT(record, firstFill);
    EXPECT_LT(lastFill, pointer);
    for (std::size_t i = pointer + 1; i < points.size(); ++i) {
        // Only the removal of the pointer's spent temporary (unlink, then rmdir) and flushes may
        // follow it.
        const WritePoint& p = points[i];
        EXPECT_TRUE(startsWith(p.target, "write-") || p.call == "fsync" || p.call == "fdatasync")
            << describe(p);
    }
}

class EveryWritePoint : public ::testing::TestWithParam<crash::Scenario> {
protected:
    TracedRun traced(std::optional<int> cutAt) {
        return crash::traceWrites(driver, bench.driverArguments(inFlight), output, bench.root(), cutAt);
    }

    // A whole update, traced: it ends well, in the documented order of writes.
    void traceTheWholeUpdate() {
        bench.plant();
        const std::size_t mark = bench.requestCount();
        whole = traced(std::nullopt);
        ASSERT_EQ(whole.exitCode, 0) << testsupport::contentOf(output).value_or("");
        if (GetParam().lists) {
            // The edited file came from local chunks and bounded ranges.
            const std::vector<std::string> ranges = bench.rangesSince(mark);
            EXPECT_TRUE(std::ranges::any_of(ranges, [](const std::string& r) { return !r.ends_with("-"); }))
                << "no bounded range";
        }
        ASSERT_FALSE(whole.points.empty());
        EXPECT_TRUE(bench.violations().empty()) << joined(bench.violations());
        if (GetParam().activeBefore) expectTheOrderOfWrites(whole.points);
    }

    crash::Bench bench{GetParam()};
    std::string driver = testsupport::builtProgram("vk_update_driver");
    std::string output = fs::join(fs::parent(bench.root()), "driver.out");
    // One file at a time, so that point N is the same write in every run.
    unsigned inFlight = 1;
    TracedRun whole;
};

TEST_P(EveryWritePoint, LeavesTheOldStateOrTheNewAndTheNextStartsConverge) {
    if (!crash::tracingWorks()) GTEST_SKIP() << "this system does not let a test trace its child";
    ASSERT_NO_FATAL_FAILURE(traceTheWholeUpdate());
    std::vector<std::string> calls, sequence;
    for (const WritePoint& p : whole.points) {
        calls.push_back(p.call);
        sequence.push_back(describe(p));
    }
    std::cout << GetParam().name << ": " << whole.points.size() << " write points in one whole update\n"
              << crash::summary(calls) << "  in order:" << joined(sequence) << "\n";
    ::testing::Test::RecordProperty("writePoints", static_cast<int>(whole.points.size()));

    std::mt19937 random(20240611);
    int cuts = 0;
    for (int n = 1;; ++n) {
        bench.plant();
        const TracedRun run = traced(n);
        if (!run.cut) {
            // Past the last write point: the start ran to its end.
            EXPECT_EQ(run.exitCode, 0) << testsupport::contentOf(output).value_or("");
            break;
        }
        ++cuts;
        const std::string where =
            "cut at point " + std::to_string(n) + " (" + describe(run.points.back()) + ")";
        std::vector<std::string> broken = bench.violations();
        ASSERT_TRUE(broken.empty()) << where << joined(broken);

        const int again = 1 + static_cast<int>(random() % whole.points.size());
        const TracedRun second = traced(again);
        broken = bench.violations();
        ASSERT_TRUE(broken.empty()) << where << ", then at point " << again << " of the next start"
                                    << joined(broken);

        broken = bench.convergence();
        ASSERT_TRUE(broken.empty()) << where << ", then at point " << again << joined(broken);
        ASSERT_LE(n, 10 * static_cast<int>(whole.points.size())) << "the cuts do not end";
    }
    std::cout << GetParam().name << ": " << cuts
              << " cuts, each followed by a cut start and a converging one, "
              << "no rule broken\n";
    ::testing::Test::RecordProperty("cuts", cuts);
    // A download is written in the pieces that the network hands over, so the count of write
    // points varies from run to run, more on a loaded machine; the sweep must still have gone about
    // as far as the whole update goes.
    EXPECT_GE(cuts, static_cast<int>(whole.points.size()) * 9 / 10);
}

// Files in flight side by side: the same rules after a cut at random points of updates whose
// writes interleave as the transfers happen to finish, and the next start converges.
TEST_P(EveryWritePoint, RandomPointsWithFilesInFlightKeepTheRules) {
    if (!crash::tracingWorks()) GTEST_SKIP() << "this system does not let a test trace its child";
    inFlight = 8;
    ASSERT_NO_FATAL_FAILURE(traceTheWholeUpdate());

    std::mt19937 random(20261230);
    for (int round = 0; round < 24; ++round) {
        bench.plant();
        const int n = 1 + static_cast<int>(random() % whole.points.size());
        const TracedRun run = traced(n);
        const std::string where = "cut at point " + std::to_string(n) +
                                  (run.cut ? " (" + describe(run.points.back()) + ")" : " (past the end)");
        std::vector<std::string> broken = bench.violations();
        ASSERT_TRUE(broken.empty()) << where << joined(broken);
        broken = bench.convergence();
        ASSERT_TRUE(broken.empty()) << where << joined(broken);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EveryWritePoint, ::testing::ValuesIn(crash::sweepScenarios()),
                         [](const ::testing::TestParamInfo<crash::Scenario>& info) {
                             return info.param.name;
                         });

}  // namespace
#endif
