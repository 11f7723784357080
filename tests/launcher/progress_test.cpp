#include "launcher/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Status {
    std::string text;
    std::int64_t percent = 0;
};

Status copyStatus() {
    const std::lock_guard<std::mutex> hold(launcher::statusLock);
    return {launcher::statusText, launcher::statusPercent};
}

// What the window would paint before the worker's first report, taken before any test runs so
// that no order or filter of tests can hide it.
Status initialStatus;

class InitialStatus : public ::testing::Environment {
public:
    void SetUp() override { initialStatus = copyStatus(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new InitialStatus);

TEST(progress, BeforeTheFirstReportShowsCheckingForUpdatesWithAnEmptyBar) {
    EXPECT_EQ(initialStatus.text, "Checking for updates");
    EXPECT_EQ(initialStatus.percent, 0);
}

struct Case {
    std::string text;
    std::int64_t done;
    std::int64_t total;
    std::string line;
    std::int64_t percent;
};

// In this order: each row also shows that nothing of the row before it survives.
const Case cases[] = {
    {"Checking for updates", 0, 0, "Checking for updates", 0},
    {"Verifying game", 7, 0, "Verifying game", 0},
    {"Verifying game", 5, -3, "Verifying game", 0},
    {"Installing", 1, 3, "Installing    33%", 33},
    {"Downloading", 2, 3, "Downloading    66%", 66},
    {"Downloading", 3, 3, "Downloading    100%", 100},
    {"Downloading", 3, 2, "Downloading    150%", 150},
    {"Downloading", (std::int64_t{1} << 39) - 1, std::int64_t{1} << 39, "Downloading    99%", 99},
    {"Starting game", 1, 1, "Starting game    100%", 100},
    {"Checking for updates", 0, 0, "Checking for updates", 0},
};

TEST(progress, SetsTheLineAndTheTruncatedPercentage) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " " + std::to_string(c.done) + "/" + std::to_string(c.total));
        launcher::progress(c.text, c.done, c.total);
        const Status now = copyStatus();
        EXPECT_EQ(now.text, c.line);
        EXPECT_EQ(now.percent, c.percent);
    }
}

// A painter copying under the lock must never see one report's text beside another's percentage.
TEST(progress, AReaderSeesTextAndPercentageOfOneReport) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            launcher::progress(i % 2 ? "Installing" : "Downloading", i % 2 ? 1 : 3, 4);
    });
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        const Status now = copyStatus();
        const bool installing = now.text == "Installing    25%" && now.percent == 25;
        const bool downloading = now.text == "Downloading    75%" && now.percent == 75;
        const bool untouched = now.text == "Checking for updates" && now.percent == 0;
        if (!installing && !downloading && !untouched) ++mixed;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
