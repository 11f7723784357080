// The portable steps of the startup, on both targets: the data folder beside the executable, and
// the road from the update to the started game that `install` takes.
#include "launcher/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/progress.h"
#include "platform/fs.h"
#include "tests/e2e/fixture.h"
#include "update/installer.h"
#include "update/start.h"

namespace {

namespace stdfs = std::filesystem;
namespace fs = platform::fs;

// The returned string is copied while the lock is still held, so a caller never reads the shared
// text during a change.
std::string currentStatus() {
    const std::lock_guard<std::mutex> hold(launcher::statusLock);
    return launcher::statusText;
}

TEST(DataFolder, IsMadeBesideTheExecutableWithMissingParentsAndReusedWhenThere) {
    const std::string folder = testsupport::scratchFolder("data-folder");
    struct Case {
        const char* name;
        std::string executableFolder;
    };
    // The order matters: all three cases share one scratch folder, and the last repeats the first,
    // so it meets the VorKalimetData that the first one made.
    const Case cases[] = {
        {"beside an existing executable", folder},
        {"in folders that do not exist yet", fs::join(fs::join(folder, "not"), "yet")},
        {"where it already exists", folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root =
            update::dataFolderBeside(fs::join(c.executableFolder, "VorKalimetLauncher.exe"));
        EXPECT_EQ(root, fs::join(c.executableFolder, "VorKalimetData"));
        const base::Status prepared = update::prepareDataFolder(root);
        ASSERT_TRUE(prepared) << prepared.error().message();
        EXPECT_TRUE(stdfs::is_directory(root));
    }
}

TEST(DataFolder, AFileInTheWayIsTheFileSystemsOwnError) {
    const std::string folder = testsupport::scratchFolder("data-folder-file");
    const std::string root = fs::join(folder, "VorKalimetData");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the folder is prepared.
    std::ofstream(root, std::ios::binary) << "not a folder";
    const base::Status prepared = update::prepareDataFolder(root);
    ASSERT_FALSE(prepared);
    // A path error with another text than the fixed one tells this refusal from that of a link,
    // which the next test expects.
    EXPECT_TRUE(prepared.error().isPathError()) << prepared.error().message();
    EXPECT_NE(prepared.error().message(), "invalid installation directory");
    EXPECT_EQ(gametest::readAll(root), "not a folder");
}

#ifndef _WIN32
// Wine can make neither links nor junctions, so the refusal shows here, with a symbolic link.
TEST(DataFolder, ALinkToAFolderIsAnInvalidInstallationDirectory) {
    const std::string folder = testsupport::scratchFolder("data-folder-link");
    const std::string elsewhere = fs::join(folder, "elsewhere");
    // The link's target is a real folder, so a check that followed the link would accept it; the
    // refusal must come from the link itself.
    stdfs::create_directory(elsewhere);
    stdfs::create_directory_symlink(elsewhere, fs::join(folder, "VorKalimetData"));
    const base::Status prepared = update::prepareDataFolder(fs::join(folder, "VorKalimetData"));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "invalid installation directory");
    // The refusal is a plain text that wraps no system error, unlike the file in the way above.
    EXPECT_EQ(prepared.error().cause(), nullptr);
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
}
#endif

// The session lock is taken before the update's first step and kept for the rest of the process;
// a lock that someone else holds ends the start before the update begins.
TEST(SessionLock, IsTakenBeforeTheUpdateAndHeldAfterIt) {
    struct Case {
        const char* name;
        bool heldElsewhere;
    };
    const Case cases[] = {{"a free data folder", false}, {"a data folder whose lock is held", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = testsupport::scratchFolder("session-lock");
        const std::string root = fs::join(folder, "VorKalimetData");
        // Declared outside the block below, so that the other holder's file stays open, and its
        // lock held, while the start runs.
        std::optional<fs::File> other;
        if (c.heldElsewhere) {
            // The lock file lies in the data folder, which must exist first. In the free case
            // nothing is prepared here, so the start has to make the folder itself.
            ASSERT_TRUE(update::prepareDataFolder(root));
            base::Result<fs::File> held = fs::lockFile(update::paths::lock(root));
            ASSERT_TRUE(held) << held.error().message();
            other = std::move(*held);
        }
        std::vector<std::string> reports;
        // The built-in key stops the process when it is malformed: that may happen only under the lock.
        int keysTaken = 0;
        bool lockedAtKey = false;
        const auto key = [&] {
            ++keysTaken;
            // A second attempt at the lock fails even within one process, so a failure here means
            // that the start already holds it. Had it been free, the temporary result would let it
            // go again at once.
            lockedAtKey = !fs::lockFile(update::paths::lock(root));
            return update::publisher();
        };
        // With no server to reach, the free case fails too; the text of the error tells how far
        // each start came.
        const base::Result<std::string> started = update::start(
            root, testsupport::offlineBaseURL(), key,
            [&reports](const std::string& text, std::int64_t, std::int64_t) { reports.push_back(text); });

        ASSERT_FALSE(started);
        if (c.heldElsewhere) {
            EXPECT_TRUE(started.error().message().starts_with(
                "close any other copy of Vor Kalimet and check folder permissions: "))
                << started.error().message();
            // The streamed text is evaluated only when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(reports.empty()) << reports.front();
            EXPECT_EQ(keysTaken, 0);
        } else {
            EXPECT_TRUE(started.error().message().starts_with("connect to the internet to install: "))
                << started.error().message();
            // The start has already returned with an error, and the lock must still be held.
            EXPECT_FALSE(fs::lockFile(update::paths::lock(root))) << "the lock was let go";
            EXPECT_EQ(keysTaken, 1);
            EXPECT_TRUE(lockedAtKey) << "the key was taken before the lock";
        }
    }
}

// From the update to the started game, against a server offering the test game.
class Road : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<testsupport::Published> release =
            e2e::devRelease({{"Vor Kalimet.exe", e2e::gameBytes()}, {"data/readme.txt", "Vor Kalimet\n"}});
        // The skip leaves SetUp before any path is set; the test body does not run, but TearDown
        // still does.
        if (!release) GTEST_SKIP() << "built with a given publisher key";
        server.offer(*release);
        folder = testsupport::scratchFolder("road");
        executable = fs::join(folder, "VorKalimetLauncher.exe");
        root = fs::join(folder, "VorKalimetData");
        recordPath = fs::join(folder, "game-record.txt");
        // The game inherits the launcher's environment, so this has to be set before the launcher
        // starts it.
        gametest::setVariable("VK_TEST_GAME_RECORD", recordPath);
    }
    void TearDown() override {
        gametest::setVariable("VK_TEST_GAME_RECORD", "");
        gametest::setVariable("VK_TEST_GAME_EXIT", "");
    }

    // Installs, starts the game and waits for its end, then returns what the game recorded. It
    // uses EXPECT because ASSERT needs a function that returns void; on a failed start the caller
    // gets an empty record.
    gametest::GameRecord playAndWait(int exitCode) {
        gametest::setVariable("VK_TEST_GAME_EXIT", std::to_string(exitCode));
        // Without this, the record of an earlier run could pass for that of a game that wrote
        // none.
        stdfs::remove(recordPath);
        base::Result<platform::process::Process> game = launcher::installBeside(executable, server.baseURL());
        EXPECT_TRUE(game) << (game ? "" : game.error().message());
        if (!game) return {};
        EXPECT_EQ(currentStatus(), "Starting game    100%");
        // The record is read only after the game has ended, when it is complete.
        base::Result<int> code = game->wait();
        EXPECT_TRUE(code && *code == exitCode);
        return gametest::readRecord(recordPath).value_or(gametest::GameRecord{});
    }

    testsupport::DownloadServer server;
    std::string folder, executable, root, recordPath;
};

TEST_F(Road, FirstStartInstallsAndPassesTheDisplaySettingsTheSecondNone) {
    const std::string slot = update::paths::slotFolder(root, 'a');
#ifndef _WIN32
    // Game files are installed without execute permission (0666), which no Windows file needs;
    // here that makes a game that cannot start: its error comes back, and no first start is recorded.
    const std::string game = update::paths::gameExecutable(slot);
    // The refusal comes after the files are in place, so the status already shows the last step
    // and the permission can be added below.
    base::Result<platform::process::Process> refused = launcher::installBeside(executable, server.baseURL());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(game), std::string::npos) << refused.error().message();
    EXPECT_EQ(currentStatus(), "Starting game    100%");
    EXPECT_FALSE(stdfs::exists(update::paths::marker(root)));
    // The bit is added to the installed file, so the next start works only if it keeps that file
    // instead of writing it anew.
    stdfs::permissions(game, stdfs::perms::owner_exec, stdfs::perm_options::add);
#endif
    // Exit code 5 shows that the game's own code comes through, and that a game ending with a
    // failure still counts as the first start: the marker holds 1 afterwards.
    const gametest::GameRecord first = playAndWait(5);
    EXPECT_EQ(first.arguments, e2e::displayArguments);
    EXPECT_TRUE(stdfs::equivalent(first.workingFolder, slot)) << first.workingFolder;
    EXPECT_EQ(gametest::readAll(update::paths::marker(root)), "1");
    EXPECT_EQ(gametest::readAll(fs::join(fs::join(slot, "data"), "readme.txt")), "Vor Kalimet\n");

    // The marker now exists and the server offers the same build, so the game runs from the same
    // slot without the display settings.
    const gametest::GameRecord second = playAndWait(0);
    EXPECT_TRUE(second.arguments.empty());
    // A missing record would also have no arguments; the working folder shows that the game really
    // ran.
    EXPECT_TRUE(stdfs::equivalent(second.workingFolder, slot)) << second.workingFolder;
}

TEST_F(Road, WithoutANetworkNothingIsInstalledAndTheGameNeverStarts) {
    base::Result<platform::process::Process> game =
        launcher::installBeside(executable, testsupport::offlineBaseURL());
    ASSERT_FALSE(game);
    EXPECT_TRUE(game.error().message().starts_with("connect to the internet to install: "))
        << game.error().message();
    // The status is shared by the whole process and may still hold this text from an earlier test,
    // so the failed start must have replaced it.
    EXPECT_NE(currentStatus(), "Starting game    100%");
    EXPECT_FALSE(stdfs::exists(recordPath));
    EXPECT_FALSE(stdfs::exists(update::paths::marker(root)));
}

}  // namespace
