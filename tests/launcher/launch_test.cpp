#include "launcher/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "tests/launcher/game/record.h"
#include "tests/support/env.h"
#include "update/installer.h"

namespace {

namespace stdfs = std::filesystem;

// Each name and each value is an element of its own, as in GameRecord::arguments, and the order
// counts when the two are compared.
const std::vector<std::string> displayArguments = {
    "-screen-quality", "Medium", "-screen-width", "1280", "-screen-height", "800", "-screen-fullscreen", "1",
};

// A data folder with the test game installed in slot a, and the game's record beside it.
class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testsupport::scratchFolder("launch");
        root = platform::fs::join(folder, "VorKalimetData");
        slot = update::paths::slotFolder(root, 'a');
        game = update::paths::gameExecutable(slot);
        marker = update::paths::marker(root);
        recordPath = platform::fs::join(folder, "game-record.txt");
        stdfs::create_directories(slot);
        // copy_file creates no folders, so the slot has to exist by now.
        stdfs::copy_file(testsupport::hostPath(VK_TEST_GAME_EXE), game);
        gametest::setVariable("VK_TEST_GAME_RECORD", recordPath);
        // Neither the game's default of 0 nor the 99 of a hold that ran out, so a 3 shows that the
        // variables reached the game and that it finished.
        gametest::setVariable("VK_TEST_GAME_EXIT", "3");
        gametest::setVariable("VK_TEST_GAME_HOLD", "");
    }
    // The variables belong to the whole test process and would otherwise steer games started
    // later. This also runs after a failed ASSERT.
    void TearDown() override {
        gametest::setVariable("VK_TEST_GAME_RECORD", "");
        gametest::setVariable("VK_TEST_GAME_EXIT", "");
        gametest::setVariable("VK_TEST_GAME_HOLD", "");
    }

    // Starts the game through `launch`, waits for it, and returns what it recorded.
    gametest::GameRecord startAndWait() {
        // Without this, a second start that recorded nothing would pass off the first one's record
        // as its own.
        stdfs::remove(recordPath);
        base::Result<platform::process::Process> started = launcher::launch(game, root);
        EXPECT_TRUE(started) << (started ? "" : started.error().message());
        if (!started) return {};
        // The game puts its record in place before it exits, so after this wait the record needs
        // no polling.
        base::Result<int> code = started->wait();
        EXPECT_TRUE(code && *code == 3);
        std::optional<gametest::GameRecord> record = gametest::readRecord(recordPath);
        EXPECT_TRUE(record) << "the game wrote no record";
        return record.value_or(gametest::GameRecord{});
    }

    std::string folder, root, slot, game, marker, recordPath;
};

TEST_F(Launch, FirstStartPassesTheDisplaySettingsFromTheSlotFolderAndWritesTheMarker) {
    const gametest::GameRecord record = startAndWait();
    EXPECT_EQ(record.arguments, displayArguments);
    // Asks whether both paths lead to the same folder, since the system may spell the game's
    // working folder differently from slot.
    EXPECT_TRUE(stdfs::equivalent(record.workingFolder, slot)) << record.workingFolder;
#ifdef _WIN32
    // The path holds a space, so only quoting keeps it one argument.
    EXPECT_EQ(record.commandLine, "\"" + game +
                                      "\" -screen-quality Medium -screen-width 1280 -screen-height 800 "
                                      "-screen-fullscreen 1");
#endif
    EXPECT_EQ(gametest::readAll(marker), "1");
}

// The first start matters only for the marker it leaves; its record is dropped.
TEST_F(Launch, SecondStartPassesNoArguments) {
    startAndWait();
    const gametest::GameRecord second = startAndWait();
    EXPECT_TRUE(second.arguments.empty());
    EXPECT_TRUE(stdfs::equivalent(second.workingFolder, slot));
#ifdef _WIN32
    EXPECT_EQ(second.commandLine, "\"" + game + "\"");
#endif
    EXPECT_EQ(gametest::readAll(marker), "1");
}

// Only a marker that does not exist means a first start; whatever stands there is left alone.
TEST_F(Launch, MarkerStatesDecideTheArguments) {
    // `prepare` runs on a cleared marker path, before the start under test; `afterwards` checks
    // what that start left there.
    struct Case {
        const char* name;
        std::function<void(const std::string& marker)> prepare;
        bool firstStart;
        std::function<bool(const std::string& marker)> afterwards;
    };
    const auto holdsOne = [](const std::string& m) { return gametest::readAll(m) == "1"; };
    const Case cases[] = {
        {"absent", [](const std::string&) {}, true, holdsOne},
        {"an empty file", [](const std::string& m) { std::ofstream(m, std::ios::binary); }, false,
         [](const std::string& m) { return stdfs::is_regular_file(m) && stdfs::file_size(m) == 0; }},
        {"a file with other content",
         [](const std::string& m) { std::ofstream(m, std::ios::binary) << "no"; }, false,
         [](const std::string& m) { return gametest::readAll(m) == "no"; }},
        {"a folder", [](const std::string& m) { stdfs::create_directory(m); }, false,
         [](const std::string& m) { return stdfs::is_directory(m) && stdfs::is_empty(m); }},
        {"deleted after a first start",
         [this](const std::string& m) {
             // A complete start of its own, before the one the loop checks: removing the marker
             // alone must bring the display settings back.
             startAndWait();
             stdfs::remove(m);
         },
         true, holdsOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(marker);
        c.prepare(marker);
        const gametest::GameRecord record = startAndWait();
        EXPECT_EQ(record.arguments, c.firstStart ? displayArguments : std::vector<std::string>{});
        EXPECT_TRUE(c.afterwards(marker));
    }
}

// A marker left by a failed start would make the next one look like a second start, and the
// display settings would be lost.
TEST_F(Launch, AGameThatCannotStartIsAnErrorAndLeavesTheMarkerAbsent) {
    stdfs::remove(game);
    base::Result<platform::process::Process> started = launcher::launch(game, root);
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().message().empty());
    EXPECT_FALSE(stdfs::exists(marker));
}

// The game holds until the test releases it; a `launch` that waited would see it give up (99).
TEST_F(Launch, ReturnsWhileTheGameRuns) {
    const std::string hold = platform::fs::join(folder, "release-game");
    gametest::setVariable("VK_TEST_GAME_HOLD", hold);
    base::Result<platform::process::Process> started = launcher::launch(game, root);
    ASSERT_TRUE(started) << started.error().message();
    // Well under the game's own two minutes, so the game is still holding when the test releases
    // it. It writes its record before it holds, so the record shows that it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stdfs::exists(recordPath) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(stdfs::exists(recordPath)) << "the game did not start";
    // The temporary stream creates an empty file, and its existence is all the game waits for. A
    // missing record does not end the test early, so the game is released in that case too.
    std::ofstream(hold, std::ios::binary);
    base::Result<int> code = started->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
}

}  // namespace
