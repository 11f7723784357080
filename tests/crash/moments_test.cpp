// Cuts from outside, on both targets: the engine runs as a child that the test kills (SIGKILL,
// TerminateProcess) at moments spread over a whole update, and at random bytes of a download that
// the server holds back at that byte. After each cut the rules hold and the next start converges;
// every cut download is resumed from the bytes that reached the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "tests/crash/scenario.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"
#include "tests/support/scripted_server.h"
#include "update/installer.h"

namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

// Each entry starts with its own line break, so the result can follow a message directly, and an
// empty list adds nothing.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "\n    " + l;
    return out;
}

// GoogleTest builds a new fixture for each test, so the bench starts anew each time. The bench
// must stay declared before the output path, which is derived from its root; that path lies beside
// the root, so the driver's output never lands in the folder under examination.
class CutFromOutside : public ::testing::TestWithParam<crash::Scenario> {
protected:
    std::string outputOf() const { return testsupport::contentOf(output).value_or("(no output)"); }

    crash::Bench bench{GetParam()};
    std::string driver = testsupport::builtProgram("vk_update_driver");
    std::string output = fs::join(fs::parent(bench.root()), "driver.out");
};

TEST_P(CutFromOutside, AtMomentsSpreadOverAWholeUpdate) {
    // The shortest of three whole updates: the first start of a program can be slow for reasons
    // of its own (under Wine above all).
    auto duration = std::chrono::steady_clock::duration::max();
    // The bench is planted before each run because the run before it has already carried out the
    // update. The duration starts at the clock's maximum, so the first measurement replaces it.
    for (int i = 0; i < 3; ++i) {
        bench.plant();
        const auto started = std::chrono::steady_clock::now();
        testsupport::ChildProcess whole(driver, bench.driverArguments(), output);
        ASSERT_EQ(whole.wait(), 0) << outputOf();
        duration = std::min(duration, std::chrono::steady_clock::now() - started);
    }

    // Most of the first third is the program's own start, which writes nothing.
    constexpr int samples = 12;
    // A fixed seed repeats the same sequence of draws, though the delays still scale with the
    // duration measured on this machine.
    std::mt19937 random(31337);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    for (int i = 0; i < samples; ++i) {
        bench.plant();
        // Each sample falls at random within its own slice of the last 70 percent. With a jitter
        // of 0.5, sample 0 cuts at 0.3 + 0.7 * 0.5 / 12, about 0.33 of the duration, and sample 11
        // at about 0.97.
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
            duration * (0.3 + 0.7 * (i + jitter(random)) / samples));
        {
            testsupport::ChildProcess child(driver, bench.driverArguments(), output);
            std::this_thread::sleep_for(delay);
            child.kill();
            // The process must be gone before the folder is judged, or it could still be writing
            // while the rules are checked.
            ASSERT_TRUE(child.wait());
        }
        const std::string where =
            "cut after " + std::to_string(delay.count()) + " us of " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
        std::cout << GetParam().name << ": " << where << ": " << bench.stage() << "\n";
        // The state that the cut left is judged first, since the convergence check runs the engine
        // again and changes it.
        std::vector<std::string> broken = bench.violations();
        ASSERT_TRUE(broken.empty()) << where << joined(broken);
        broken = bench.convergence();
        ASSERT_TRUE(broken.empty()) << where << joined(broken);
    }
}

TEST_P(CutFromOutside, AtRandomBytesOfADownloadWhichTheNextStartResumes) {
    // Shared between the test, which picks a new target each round, and the server's handler, so
    // both sides take the lock.
    struct Stall {
        std::mutex lock;
        std::string sha;
        std::string content;
        std::size_t at = 0;
    } stall;
    bench.server().onObject([&stall](const testsupport::ReceivedRequest& r,
                                     const std::string& sha) -> std::optional<testsupport::Reply> {
        std::lock_guard guard(stall.lock);
        // Holds back just the chosen object when asked for from its start. A request with a range,
        // as a resuming start sends, gets nullopt and is not stalled.
        if (sha != stall.sha || r.hasHeader("Range")) return std::nullopt;
        return testsupport::rangeReply(r, stall.content).stallAfter(stall.at);
    });
    const std::vector<testsupport::GameFile> downloads = bench.downloads();
    ASSERT_FALSE(downloads.empty());

    std::mt19937 random(4242);
    for (int i = 0; i < 6; ++i) {
        bench.plant();
        const testsupport::GameFile& f = downloads[random() % downloads.size()];
        // Lands between 1 and size - 1, so the partial is neither empty nor complete: 100 bytes
        // give 1 to 99. The content must have at least two bytes, or the modulus would be zero.
        const std::size_t at = 1 + random() % (f.content.size() - 1);
        {
            std::lock_guard guard(stall.lock);
            stall.sha = testsupport::shaOf(f.content);
            stall.content = f.content;
            stall.at = at;
        }
        const std::string partial = update::paths::partial(bench.root(), testsupport::shaOf(f.content));
        const std::string where =
            f.path + " cut at byte " + std::to_string(at) + " of " + std::to_string(f.content.size());
        // Taken before the cut run, so a range requested in that run would count in the comparison
        // below as well.
        const std::size_t mark = bench.requestCount();
        {
            testsupport::ChildProcess child(driver, bench.driverArguments(), output);
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            std::int64_t size = -1;
            // Waits until the partial has exactly the held length. The server sends no more after
            // that byte, so the size stays there and the poll cannot miss it. If the child ends
            // early or the minute runs out, the size differs and the assertion after the loop
            // reports it; -1 means that the file could not be examined.
            while (std::chrono::steady_clock::now() < deadline && !child.ended()) {
                base::Result<fs::Info> info = fs::linkStatus(partial);
                size = info ? info->size : -1;
                if (size == static_cast<std::int64_t>(at)) break;
                std::this_thread::sleep_for(1ms);
                (void)child.wait(0ms);
            }
            ASSERT_EQ(size, static_cast<std::int64_t>(at)) << where << ": " << outputOf();
            child.kill();
            ASSERT_TRUE(child.wait());
        }
        {
            // Lifts the hold before the next start, which would otherwise stall too if it asked
            // for this object without a range.
            std::lock_guard guard(stall.lock);
            stall.sha.clear();
        }
        // Every download cut part-way, the held one and any others in flight beside it, resumes
        // from the length that its partial download has.
        std::vector<std::string> expected{"bytes=" + std::to_string(at) + "-"};
        // These lengths must be read before the convergence check, which uses the partials up. A
        // file of 5000 bytes with 1200 on disk adds "bytes=1200-"; one that is absent, empty or
        // complete adds nothing. Content equal to the held file's shares its partial and is
        // already expected.
        for (const testsupport::GameFile& other : downloads) {
            if (other.content == f.content) continue;
            const base::Result<fs::Info> info =
                fs::linkStatus(update::paths::partial(bench.root(), testsupport::shaOf(other.content)));
            if (info && info->size > 0 && info->size < static_cast<std::int64_t>(other.content.size())) {
                expected.push_back("bytes=" + std::to_string(info->size) + "-");
            }
        }
        std::vector<std::string> broken = bench.violations();
        ASSERT_TRUE(broken.empty()) << where << joined(broken);
        broken = bench.convergence();
        ASSERT_TRUE(broken.empty()) << where << joined(broken);
        std::vector<std::string> ranges = bench.rangesSince(mark);
        // Transfers side by side ask in no fixed order, so both lists are sorted. Comparing whole
        // lists also catches a range too many or one asked for twice.
        std::ranges::sort(ranges);
        std::ranges::sort(expected);
        EXPECT_EQ(ranges, expected) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CutFromOutside, ::testing::ValuesIn(crash::scenarios()),
                         [](const ::testing::TestParamInfo<crash::Scenario>& info) {
                             return info.param.name;
                         });

// The rules themselves see a broken state: each tampering below is one that a faulty engine could
// leave, and each must be reported.
struct Tampering {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and get all they need as
    // arguments.
    void (*apply)(const std::string& root, const testsupport::Published& current);
    // Found by GoogleTest through argument-dependent lookup, so that a failure shows the name
    // instead of raw bytes.
    friend void PrintTo(const Tampering& t, std::ostream* out) { *out << t.name; }
};

class RulesSee : public ::testing::TestWithParam<Tampering> {};

TEST_P(RulesSee, ABrokenState) {
    crash::Bench bench(crash::scenarios().front());
    bench.plant();
    // The planted state must pass first; otherwise a violation found afterwards would not prove
    // that the tampering was seen.
    ASSERT_TRUE(bench.violations().empty()) << joined(bench.violations());
    GetParam().apply(bench.root(), bench.current());
    EXPECT_FALSE(bench.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tamperings, RulesSee,
    ::testing::Values(
        Tampering{"PointerFlippedBeforeTheFill",
                  [](const std::string& root, const testsupport::Published& current) {
                      // The record and the pointer name slot b while its files have not been
                      // filled in.
                      testsupport::writeAt(root, "b.vk", current.record);
                      testsupport::writeAt(root, "active", "b");
                  }},
        Tampering{"PointerWithALineFeed",
                  [](const std::string& root, const testsupport::Published&) {
                      testsupport::writeAt(root, "active", "a\n");
                  }},
        Tampering{"ActiveFileRewrittenWithItsOwnBytes",
                  [](const std::string& root, const testsupport::Published&) {
                      const std::string path =
                          testsupport::at(update::paths::slotFolder(root, 'a'), "data/shared.pak");
                      // The bytes stay the same, so comparing contents would find nothing: the
                      // rule has to notice the write itself.
                      testsupport::writeAt(root, "game-a/data/shared.pak", *testsupport::contentOf(path));
                  }},
        Tampering{"ActiveRecordRewritten",
                  [](const std::string& root, const testsupport::Published&) {
                      testsupport::writeAt(root, "a.vk",
                                           *testsupport::contentOf(update::paths::record(root, 'a')));
                  }},
        Tampering{"UnlistedFileRemoved",
                  [](const std::string& root, const testsupport::Published&) {
                      ASSERT_TRUE(fs::remove(
                          testsupport::at(update::paths::slotFolder(root, 'b'), "mods/extra.dat")));
                  }},
        Tampering{
            "UnlistedFileMovedIntoTheWrongPreservedFolder",
            [](const std::string& root, const testsupport::Published&) {
                // Both files survive with their contents, so a check for loss alone would pass.
                // The save does come from slot a, but the mod comes from slot b and ends up under
                // slot a's preserved folder.
                testsupport::writeAt(root, "preserved-game-a-1/saves/slot1.sav", "the player's own save");
                ASSERT_TRUE(
                    fs::remove(testsupport::at(update::paths::slotFolder(root, 'a'), "saves/slot1.sav")));
                ASSERT_TRUE(
                    fs::remove(testsupport::at(update::paths::slotFolder(root, 'b'), "mods/extra.dat")));
                testsupport::writeAt(root, "preserved-game-a-1/mods/extra.dat", "a mod the player added");
            }},
        Tampering{"OrphanPartialRemoved",
                  [](const std::string& root, const testsupport::Published&) {
                      // The name is the hash of a text that belongs to no release, and the rules
                      // must still report that this leftover is gone.
                      ASSERT_TRUE(fs::remove(
                          update::paths::partial(root, testsupport::shaOf("no release needs this"))));
                  }}),
    [](const ::testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

}  // namespace
