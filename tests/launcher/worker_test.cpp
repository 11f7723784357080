// The worker's way out: a work function that throws still ends in an error for the box.
#include "launcher/worker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/error.h"
#include "platform/process.h"

namespace {

// One row: what the work throws, and the message and code expected in the resulting error.
struct Thrown {
    const char* name;
    std::function<void()> raise;
    std::string message;
    std::optional<std::int64_t> code;  // the system code the error keeps, if any
    // GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
    friend void PrintTo(const Thrown& c, std::ostream* out) { *out << c.name; }
};

class WorkThatThrows : public ::testing::TestWithParam<Thrown> {};

TEST_P(WorkThatThrows, EndsInAnError) {
    const Thrown& c = GetParam();
    const base::Result<platform::process::Process> outcome = launcher::outcomeOf([&] {
        c.raise();
        // Gives the lambda its return type; if `raise` ever returned, this message would fail the
        // comparison below.
        return base::Result<platform::process::Process>(base::fail("not thrown"));
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.message);
    // Compared for every row, so a code that turns up where none is expected fails as well.
    EXPECT_EQ(outcome.error().hasCode(), c.code.has_value());
    if (c.code) {
        EXPECT_EQ(outcome.error().code(), *c.code);
    }
}

// The text of a system_error includes the platform's own wording, so the table takes the expected
// message from an equal exception instead of spelling it out.
const std::error_code noThreads = std::make_error_code(std::errc::resource_unavailable_try_again);

// A system_error is also a runtime_error, so NoThread and Other together show that a code is kept
// just where there is one. The thrown int has no what() to take a message from. The names become
// part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, WorkThatThrows,
    ::testing::Values(Thrown{"OutOfMemory", [] { throw std::bad_alloc(); }, "out of memory", std::nullopt},
                      Thrown{"NoThread", [] { throw std::system_error(noThreads); },
                             std::system_error(noThreads).what(), noThreads.value()},
                      Thrown{"Other", [] { throw std::runtime_error("broken"); }, "broken", std::nullopt},
                      Thrown{"NotAnException", [] { throw 7; }, "unexpected failure", std::nullopt}),
    [](const ::testing::TestParamInfo<Thrown>& info) { return std::string(info.param.name); });

TEST(Work, ReturnsWhatTheWorkReturned) {
    const base::Result<platform::process::Process> failed =
        launcher::outcomeOf([] { return base::Result<platform::process::Process>(base::fail("no game")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no game");
    EXPECT_FALSE(failed.error().hasCode());

    // A default Process stands for success without starting a program; that it is still not valid
    // afterwards shows it came through unchanged.
    const base::Result<platform::process::Process> started = launcher::outcomeOf(
        [] { return base::Result<platform::process::Process>(platform::process::Process()); });
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->valid());
}

}  // namespace
