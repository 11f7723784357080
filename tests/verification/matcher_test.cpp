// The helpers of the verification pass when the system cannot start them all: out of threads or
// out of memory part way, the helpers already running do the work and every result is right.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "update/release.h"
#include "update/verification.h"

namespace {

struct StartFailure {
    const char* name;
    unsigned startsBefore;          // helpers that start before the failure
    std::function<void()> failure;  // throws as the system does
    friend void PrintTo(const StartFailure& c, std::ostream* out) { *out << c.name; }
};

class HelperStarts : public ::testing::TestWithParam<StartFailure> {
protected:
    // Ten files in a folder, every third of them damaged.
    void SetUp() override {
        for (int i = 0; i < 10; ++i) {
            const std::string content = "file " + std::to_string(i) + std::string(1000 * i, 'x');
            const update::entry e{"data/f" + std::to_string(i), testsupport::shaOf(content),
                                  static_cast<std::int64_t>(content.size())};
            testsupport::writeAt(folder, e.Path, i % 3 == 1 ? content + "!" : content);
            files.push_back(e);
            expected.push_back(i % 3 != 1);
        }
    }
    std::string folder = testsupport::scratchFolder("helper-starts");
    std::vector<update::entry> files;
    std::vector<bool> expected;
};

TEST_P(HelperStarts, TheHelpersMadeSoFarDoTheWork) {
    const StartFailure& c = GetParam();
    unsigned starts = 0;
    const update::StartHelper start = [&](std::function<void()> body) {
        if (starts == c.startsBefore) c.failure();
        ++starts;
        return std::thread(std::move(body));
    };

    update::AheadMatcher ahead(files, folder, 4, start);

    ASSERT_EQ(ahead.hasHelpers(), c.startsBefore > 0);
    if (!ahead.hasHelpers()) return;  // the pass then hashes on the worker alone
    // Two files out per helper, whatever their size: as many as the helpers that run.
    const std::int64_t large = std::int64_t{1} << 40;
    EXPECT_TRUE(ahead.mayHandOut(2 * c.startsBefore - 1, large));
    EXPECT_FALSE(ahead.mayHandOut(2 * c.startsBefore, large));
    for (std::size_t i = 0; i < files.size(); ++i) ahead.handOut();
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ahead.matched(i), expected[i]) << files[i].Path;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HelperStarts,
    ::testing::Values(StartFailure{"OutOfMemoryAfterOne", 1, [] { throw std::bad_alloc(); }},
                      StartFailure{"OutOfMemoryAfterThree", 3, [] { throw std::bad_alloc(); }},
                      StartFailure{"OutOfMemoryAtOnce", 0, [] { throw std::bad_alloc(); }},
                      StartFailure{"OutOfThreadsAfterTwo", 2,
                                   [] {
                                       throw std::system_error(
                                           std::make_error_code(std::errc::resource_unavailable_try_again));
                                   }}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

}  // namespace
