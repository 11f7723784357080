// Real updates under strace: the publisher tool's install (the launcher's update, headless) runs
// against a download server in this process, and the trace of its system calls must show every
// file that went into the target slot, and the slot's folders, flushed before the pointer moved.
// Linux only: the trace is of the POSIX back end.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/durability/trace_audit.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "update/installer.h"

extern char** environ;

namespace {

using durability::Placed;
using testsupport::GameFile;
using testsupport::Published;

constexpr const char* tracedCalls =
    "trace=openat,write,copy_file_range,fsync,fdatasync,rename,renameat,renameat2,mkdir,close";

const Placed copied{.writtenInPlace = true};
const Placed downloaded{.renamedIn = true};

using testsupport::withFile;

struct TracedRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    durability::Audit audit;
};

class TracedUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(std::string(VK_STRACE).empty()) << "strace is needed (Debian package strace)";
        testsupport::writeAt(scratch, "key.xml", testsupport::testKeyDocument());
    }

    void install(char letter, const Published& release) {
        testsupport::writeSlot(root, letter, release);
        testsupport::writeAt(root, "active", std::string(1, letter));
    }

    // vk-release install under strace, its streams into files; the audit of the trace.
    TracedRun traced(char target) {
        const std::string log = scratch + "/trace.log";
        const std::vector<std::string> arguments{
            VK_STRACE, "-f", "-y", "-qq",
            // LeakSanitizer cannot work in a traced program.
            "-E", "ASAN_OPTIONS=detect_leaks=0", "-s", "0", "-e", tracedCalls, "-o", log, VK_RELEASE_TOOL,
            "install", "--key", scratch + "/key.xml", "--base-url", server.baseURL(), "--data", root};
        std::vector<char*> argv;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (scratch + "/out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (scratch + "/err.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        TracedRun run;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start strace: " << spawned;
            return run;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = testsupport::contentOf(scratch + "/out.txt").value_or("");
        run.err = testsupport::contentOf(scratch + "/err.txt").value_or("");
        run.audit = durability::audit(testsupport::contentOf(log).value_or(""),
                                      {.root = root, .target = target, .workingFolder = scratch});
        return run;
    }

    // The update went through, flipped to `target`, and nothing that it placed was unsure.
    void expectDurableFlip(const TracedRun& run, char target, const Published& release,
                           const std::map<std::string, Placed>& placed) {
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, update::paths::gameExecutable(update::paths::slotFolder(root, target)) + "\n");
        EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), std::string(1, target));
        for (const GameFile& f : release.files) {
            EXPECT_EQ(
                testsupport::contentOf(testsupport::at(update::paths::slotFolder(root, target), f.path)),
                f.content)
                << f.path;
        }
        EXPECT_TRUE(run.audit.pointerMoved);
        EXPECT_EQ(run.audit.faults, std::vector<std::string>{});
        EXPECT_EQ(run.audit.placed, placed);
    }

    std::string scratch = std::filesystem::canonical(testsupport::scratchFolder("durability")).string();
    std::string root = scratch + "/VorKalimetData";
    testsupport::DownloadServer server;
    Published first = testsupport::publish(testsupport::sampleGame(), 1);
    // The second build changes the level and adds a file; the rest is taken over from the first.
    Published second = testsupport::publish(
        withFile(withFile(testsupport::sampleGame(), "data/levels/first.pak", "level one, second edition"),
                 "data/new.txt", "new"),
        2);
};

TEST_F(TracedUpdate, FreshInstallFlushesEveryDownloadBeforeTheFlip) {
    server.offer(first);

    const TracedRun run = traced('a');

    std::map<std::string, Placed> placed;
    for (const GameFile& f : first.files) placed[f.path] = downloaded;
    expectDurableFlip(run, 'a', first, placed);
}

TEST_F(TracedUpdate, UpdateFlushesCopiesAndDownloadsBeforeTheFlip) {
    install('a', first);
    server.offer(second);

    const TracedRun run = traced('b');

    std::map<std::string, Placed> placed;
    for (const GameFile& f : second.files) placed[f.path] = copied;
    placed["data/levels/first.pak"] = downloaded;
    placed["data/new.txt"] = downloaded;
    expectDurableFlip(run, 'b', second, placed);
}

TEST_F(TracedUpdate, RepairFlushesTheRebuiltSlotBeforeTheFlip) {
    install('a', first);
    testsupport::writeAt(update::paths::slotFolder(root, 'a'), "data/Kl\xc3\xa4nge.ogg", "damaged");
    server.offer(first);

    const TracedRun run = traced('b');

    std::map<std::string, Placed> placed;
    for (const GameFile& f : first.files) placed[f.path] = copied;
    placed["data/Kl\xc3\xa4nge.ogg"] = downloaded;
    expectDurableFlip(run, 'b', first, placed);
}

// A fill cut off earlier: the target already holds its record and one file, and a complete
// partial download waits in the data folder. The partial was written by another process, so only
// a flush in this one makes it sure; the file already in place is not this update's to flush.
TEST_F(TracedUpdate, ContinuedFillFlushesTheCompletePartialItRenamesIn) {
    install('a', first);
    testsupport::writeAt(root, "b.vk", second.record);
    testsupport::writeAt(update::paths::slotFolder(root, 'b'), "Vor Kalimet.exe", second.files[0].content);
    const std::string level = "level one, second edition";
    testsupport::writeAt(root, testsupport::shaOf(level) + ".part", level);
    server.offer(second);

    const TracedRun run = traced('b');

    std::map<std::string, Placed> placed;
    for (const GameFile& f : second.files) placed[f.path] = copied;
    placed.erase("Vor Kalimet.exe");
    placed["data/levels/first.pak"] = downloaded;
    placed["data/new.txt"] = downloaded;
    expectDurableFlip(run, 'b', second, placed);
    EXPECT_EQ(server.objectRequests(), std::vector<std::string>{testsupport::shaOf("new")});
}

}  // namespace
#endif
