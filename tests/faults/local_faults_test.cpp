// Local faults: a volume that fills up while the update downloads, copies and stores; a data
// folder on a read-only volume; read-only files and folders met by an unprivileged start (Linux);
// files held open by another program (Windows). Each ends the start with a clear error of the
// file system that names the file, loses nothing of the installation, and leaves a state from
// which the next start, once the fault is gone, succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "platform/fs.h"
#include "tests/faults/game.h"
#include "tests/support/child_process.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "update/installer.h"

namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using testsupport::GameFile;
using testsupport::Published;

std::filesystem::path u8(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

#ifdef _WIN32
constexpr std::int64_t diskFull = ERROR_DISK_FULL;
constexpr std::int64_t sharingViolation = ERROR_SHARING_VIOLATION;

// The runner (tests/faults/with-volumes) mounts the volumes and names them here.
std::optional<std::string> volume(const char* variable) {
    const char* folder = std::getenv(variable);
    if (folder == nullptr || *folder == '\0') return std::nullopt;
    return testsupport::hostPath(folder);
}
#else
constexpr std::int64_t diskFull = ENOSPC;

// A mount made by the test (it runs as root), undone at its end.
class Mount {
public:
    static std::optional<Mount> tmpfs(const std::string& at, const std::string& options) {
        std::filesystem::create_directories(at);
        if (::mount("vk-faults", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
        return Mount(at);
    }
    // `source` seen again at `at`, read-only.
    static std::optional<Mount> readOnlyView(const std::string& source, const std::string& at) {
        std::filesystem::create_directories(at);
        if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
        Mount view(at);
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return std::nullopt;
        return view;
    }
    Mount(Mount&& other) noexcept : at_(std::exchange(other.at_, std::string())) {}
    Mount& operator=(Mount&& other) noexcept {
        std::swap(at_, other.at_);
        return *this;
    }
    ~Mount() {
        if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    }

private:
    explicit Mount(std::string at) : at_(std::move(at)) {}
    std::string at_;
};
#endif

// Build 1 installed in slot a of a data folder somewhere, build 2 on the server.
class LocalFault : public ::testing::Test {
protected:
    void useDataFolder(const std::string& folder) {
        root = folder;
        std::filesystem::remove_all(u8(root));
        std::filesystem::create_directories(u8(root));
        testsupport::writeSlot(root, 'a', one);
        testsupport::writeAt(root, "active", "a");
        testsupport::ageTree(root);
        slotA = listedOfA();
    }

    // Slot a's record and listed files, as they stand.
    testsupport::Tree listedOfA() const {
        testsupport::Tree listed;
        const testsupport::Tree all = testsupport::snapshot(root);
        for (const GameFile& f : one.files) {
            if (auto found = all.find("game-a/" + f.path); found != all.end()) listed.insert(*found);
        }
        if (auto found = all.find("a.vk"); found != all.end()) listed.insert(*found);
        return listed;
    }

    update::installer engine(const std::string& at) const {
        update::installer made = testsupport::makeInstaller(at, server.baseURL(), log);
        made.inFlight = inFlight;
        return made;
    }
    base::Result<std::string> start() const { return engine(root).run(); }
    std::string slot(char letter) const { return update::paths::slotFolder(root, letter); }

    // Nothing of the installation is lost: the pointer still names slot a, whose record and files
    // are exactly as they were.
    void expectNothingLost() const {
        EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), "a");
        EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'a')), one.record);
        EXPECT_EQ(testsupport::changes(slotA, listedOfA()), std::vector<std::string>{});
    }

    void expectTheNextStartUpdates() const {
        const base::Result<std::string> next = start();
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(*next, update::paths::gameExecutable(slot('b')));
        EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), "b");
        EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'b')), two.record);
        for (const GameFile& f : two.files) {
            EXPECT_EQ(testsupport::contentOf(testsupport::at(slot('b'), f.path)), f.content) << f.path;
        }
        EXPECT_EQ(testsupport::changes(slotA, listedOfA()), std::vector<std::string>{});
    }

    // A cut-off earlier update into slot b: build 2's record there, and a wrong executable.
    void plantCutOffUpdate() {
        testsupport::writeAt(root, "b.vk", two.record);
        testsupport::writeAt(slot('b'), faults::exe.path, "not the game");
    }

    testsupport::DownloadServer server;
    mutable testsupport::ReportLog log;
    unsigned inFlight = update::defaultInFlight;
    Published one = faults::buildOne();
    Published two = faults::buildTwo();
    std::string root;
    testsupport::Tree slotA;

    void SetUp() override { server.offer(two); }
};

// ---- a volume that fills up ----

struct FullDisk {
    const char* name;
    // Free pages of 4 KiB when the start begins. In update order the writes need: the record 1,
    // the copied executable 1, the copied common data 1, the downloaded level 2, the music 1, the
    // pointer 1 (the empty file none).
    int freePages;
    std::string failing;    // the file whose write fails: its name below the data folder
    bool recordWritten;     // the target's record was stored before the failure
    std::string nextRange;  // the "Range" of the next start's request for the level; "" for none
    friend void PrintTo(const FullDisk& d, std::ostream* out) { *out << d.name; }
};

class VolumeFillsUp : public LocalFault, public ::testing::WithParamInterface<FullDisk> {
protected:
    void SetUp() override {
        LocalFault::SetUp();
#ifdef _WIN32
        std::optional<std::string> folder = volume("VORKALIMET_FAULTS_FULL");
        if (!folder) GTEST_SKIP() << "no small volume: the runner mounts one and sets VORKALIMET_FAULTS_FULL";
        volumeFolder = *folder;
#else
        volumeFolder = fs::join(testsupport::scratchFolder("full-disk"), "volume");
        mount = Mount::tmpfs(volumeFolder, "size=1m,mode=0755");
        if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
#endif
        std::filesystem::remove(u8(fs::join(volumeFolder, "filler")));
        useDataFolder(fs::join(volumeFolder, "VorKalimetData"));
        // Which file meets the full volume first, and with how many bytes, is only fixed with one
        // file after the other.
        inFlight = 1;
    }

    // Fills the volume to the last byte, then gives back `pages` pages.
    void leaveFree(int pages) {
        const std::string filler = fs::join(volumeFolder, "filler");
        base::Result<fs::File> file = fs::open(filler, fs::Mode::writeCreateTruncate);
        ASSERT_TRUE(file) << file.error().message();
        const std::string page(4096, 'f');
        // The volume is 1 MiB; one that takes far more is not the small volume (its mount went
        // away), and must not be filled.
        constexpr std::int64_t most = std::int64_t{16} << 20;
        std::int64_t written = 0;
        while (written < most && file->write(page.data(), page.size())) written += 4096;
        ASSERT_TRUE(file->close());
        if (written >= most) makeRoom();
        ASSERT_LT(written, most) << volumeFolder << " is not the small volume";
        ASSERT_GT(written, 0);
        if (pages == 0) return;
        std::error_code error;
        std::filesystem::resize_file(
            u8(filler), static_cast<std::uintmax_t>(written - std::int64_t{4096} * pages), error);
        ASSERT_FALSE(error) << error.message();
    }
    void makeRoom() { std::filesystem::remove(u8(fs::join(volumeFolder, "filler"))); }

    std::string volumeFolder;
#ifndef _WIN32
    std::optional<Mount> mount;
#endif
};

TEST_P(VolumeFillsUp, FailsWithTheWriteErrorOfTheFileAndTheNextStartCarriesOn) {
    const FullDisk& d = GetParam();
    leaveFree(d.freePages);

    const base::Result<std::string> result = start();

    ASSERT_FALSE(result) << "the start succeeded on a full volume";
    const base::Error& e = result.error();
    ASSERT_TRUE(e.hasCode()) << e.message();
    EXPECT_EQ(e.code(), diskFull) << e.message();
    EXPECT_EQ(e.op(), "write") << e.message();
    ASSERT_TRUE(e.isPathError()) << e.message();
    EXPECT_TRUE(fs::baseName(e.path()).starts_with(d.failing) || e.path() == testsupport::at(root, d.failing))
        << e.message();
    expectNothingLost();
    EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'b')),
              d.recordWritten ? std::optional<std::string>(two.record) : std::nullopt);
    // A failed store leaves no temporary behind.
    for (const auto& [key, item] : testsupport::snapshot(root))
        EXPECT_FALSE(key.starts_with("write-")) << key;

    makeRoom();
    const std::size_t mark = server.scripted().requestCount();
    expectTheNextStartUpdates();
    std::vector<std::string> ranges;
    const std::vector<testsupport::ReceivedRequest> requests = server.scripted().requests();
    for (std::size_t i = mark; i < requests.size(); ++i) {
        if (requests[i].target == "/windows/objects/" + testsupport::shaOf(faults::levelTwo.content))
            ranges.push_back(requests[i].header("Range"));
    }
    // A download cut by the full volume resumes from what reached it; one already placed is not
    // asked for again.
    EXPECT_EQ(ranges, d.freePages < 6 ? std::vector<std::string>{d.nextRange} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Writes, VolumeFillsUp,
    ::testing::Values(FullDisk{"StoringTheRecord", 0, "write-", false, ""},
                      FullDisk{"Copying", 1, "game-b/Vor Kalimet.exe", true, ""},
                      FullDisk{"Downloading", 4, testsupport::shaOf(faults::levelTwo.content) + ".part", true,
                               "bytes=4096-"},
                      FullDisk{"StoringThePointer", 6, "write-", true, ""}),
    [](const ::testing::TestParamInfo<FullDisk>& info) { return std::string(info.param.name); });

// ---- a read-only volume ----

class ReadOnlyVolume : public LocalFault {
protected:
    void SetUp() override {
        LocalFault::SetUp();
#ifdef _WIN32
        std::optional<std::string> writable = volume("VORKALIMET_FAULTS_RW");
        std::optional<std::string> readOnly = volume("VORKALIMET_FAULTS_RO");
        if (!writable || !readOnly) GTEST_SKIP() << "no read-only view: the runner mounts one";
        writableFolder = *writable;
        readOnlyFolder = *readOnly;
#else
        const std::string scratch = testsupport::scratchFolder("read-only");
        writableFolder = fs::join(scratch, "writable");
        readOnlyFolder = fs::join(scratch, "read-only");
        std::filesystem::create_directories(writableFolder);
        mount = Mount::readOnlyView(writableFolder, readOnlyFolder);
        if (!mount) GTEST_SKIP() << "cannot mount a read-only view here: " << std::strerror(errno);
#endif
        useDataFolder(fs::join(writableFolder, "VorKalimetData"));
    }

    // The same data folder, seen through the read-only view.
    std::string readOnlyRoot() const { return fs::join(readOnlyFolder, "VorKalimetData"); }

    std::string writableFolder, readOnlyFolder;
#ifndef _WIN32
    std::optional<Mount> mount;
#endif
};

TEST_F(ReadOnlyVolume, RefusesAtTheFirstWriteAndLosesNothing) {
    struct Case {
        const char* name;
        bool unlistedInTheActiveSlot;  // then the first write is for its move out
        std::string op;
    };
    // The first write of each is the making of a folder: the target slot, or the preserved folder.
    for (const Case& c :
         {Case{"FillingTheTarget", false, "mkdir"}, Case{"TidyingTheActiveSlot", true, "mkdir"}}) {
        SCOPED_TRACE(c.name);
        useDataFolder(root);
        if (c.unlistedInTheActiveSlot)
            testsupport::writeAt(slot('a'), "saves/player.sav", "the player's save");
        const testsupport::Tree before = testsupport::snapshot(root);

        const base::Result<std::string> result = engine(readOnlyRoot()).run();

        ASSERT_FALSE(result) << "the start succeeded on a read-only volume";
        const base::Error& e = result.error();
        ASSERT_TRUE(e.hasCode() && e.isPathError()) << e.message();
        EXPECT_EQ(e.op(), c.op) << e.message();
        EXPECT_TRUE(e.path().starts_with(readOnlyRoot())) << e.message();
        EXPECT_EQ(testsupport::changes(before, testsupport::snapshot(root)), std::vector<std::string>{});

        // The same folder where it can be written.
        expectTheNextStartUpdates();
        if (c.unlistedInTheActiveSlot) {
            EXPECT_EQ(testsupport::foldersStartingWith(root, "preserved-game-a-").size(), 1u);
        }
    }
}

// ---- a hard link planted in the target slot ----

// Known gap, kept here to be switched on with its fix: a hard link at a path that the target's
// record lists is a regular file to the tidying, and the copy of the fill opens it in place and
// writes through it into the file it shares with, wherever that lies on the volume. Writing the
// copy to a new name and renaming it over the destination, as downloads do, would close it.
TEST_F(LocalFault, AHardLinkAtAListedPathOfTheTargetIsNotWrittenThrough) {
    const std::string scratch = testsupport::scratchFolder("hard-link");
    useDataFolder(fs::join(scratch, "VorKalimetData"));
    plantCutOffUpdate();
    const std::string outside = fs::join(scratch, "player-document.txt");
    testsupport::writeAt(scratch, "player-document.txt", "the player's own document");
    const std::string inTarget = testsupport::at(slot('b'), faults::exe.path);
    ASSERT_TRUE(fs::remove(inTarget));
#ifdef _WIN32
    ASSERT_TRUE(CreateHardLinkW(u8(inTarget).c_str(), u8(outside).c_str(), nullptr));
#else
    ASSERT_EQ(::link(outside.c_str(), inTarget.c_str()), 0);
#endif

    const base::Result<std::string> result = start();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(testsupport::contentOf(outside) == "the player's own document") << "written through the link";
}

#ifndef _WIN32
// ---- read-only files and folders, met by a start without the rights to write them (Linux) ----

// Runs the engine as a program under the user "nobody", for whom file modes count.
class Unprivileged : public LocalFault {
protected:
    void SetUp() override {
        LocalFault::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to another user";
        // The data folder, the key and the engine where nobody can reach them, wherever the build
        // tree lies.
        reachable.emplace("unprivileged");
        program = reachable->copyOf(testsupport::builtProgram("vk_update_driver"));
        useDataFolder(fs::join(reachable->path(), "VorKalimetData"));
        keyFile = fs::join(fs::parent(root), "publisher-key.xml");
        testsupport::writeAt(fs::parent(root), "publisher-key.xml", testsupport::testKeyDocument());
        ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
    }

    // Gives the data folder to nobody, then takes the write right away from `readOnly` items.
    void handOver(const std::vector<std::string>& readOnly) {
        for (const auto& item : std::filesystem::recursive_directory_iterator(u8(root))) {
            ASSERT_EQ(::chown(item.path().c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(::chown(root.c_str(), nobody, nobody), 0);
        for (const std::string& path : readOnly) {
            const bool folder = std::filesystem::is_directory(u8(path));
            ASSERT_EQ(::chmod(path.c_str(), folder ? 0555 : 0444), 0) << path;
        }
    }
    void giveBack(const std::vector<std::string>& readOnly) {
        for (const std::string& path : readOnly) {
            const bool folder = std::filesystem::is_directory(u8(path));
            ASSERT_EQ(::chmod(path.c_str(), folder ? 0755 : 0644), 0) << path;
        }
    }

    // The driver's answer: "ok <path>" or "error <message>".
    std::string startAsNobody() {
        const std::string output = fs::join(fs::parent(root), "driver.out");
        std::vector<std::string> all{program, "run", keyFile, server.baseURL(), root};
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string answer = testsupport::contentOf(output).value_or("");
        while (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    static constexpr uid_t nobody = 65534;
    std::optional<testsupport::ReachableScratch> reachable;
    std::string program;
    std::string keyFile;
};

TEST_F(Unprivileged, ReadOnlyFilesAndFoldersGiveTheirErrorAndLoseNothing) {
    const std::string level = testsupport::at(slot('b'), faults::levelTwo.path);
    const std::string levelPartial =
        update::paths::partial(root, testsupport::shaOf(faults::levelTwo.content));
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> plant;  // the state, and the items made read-only
        std::function<std::string()> error;               // the driver's exact answer
    };
    const std::vector<Case> cases{
        // The launcher's first write in its data folder is its session lock.
        {"DataFolder", [&] { return std::vector<std::string>{root}; },
         [] {
             return std::string(
                 "error close any other copy of Vor Kalimet and check folder permissions: "
                 "Permission denied");
         }},
        // A lock left by an earlier start opens in a folder that refuses new names; the update's
        // own first write is then what meets the refusal.
        {"DataFolderWithItsLock",
         [&] {
             testsupport::writeAt(root, "session.lock", "");
             return std::vector<std::string>{root};
         },
         [&] { return "error mkdir " + slot('b') + ": Permission denied"; }},
        // A file that a copy replaces is removed first (no write through a hard link), so what
        // can refuse is its folder.
        {"FolderOfAFileToReplaceWithACopy",
         [&] {
             plantCutOffUpdate();
             return std::vector<std::string>{slot('b')};
         },
         [&] {
             return "error remove " + testsupport::at(slot('b'), faults::exe.path) + ": Permission denied";
         }},
        {"FolderOfADownload",
         [&] {
             plantCutOffUpdate();
             std::filesystem::create_directories(u8(fs::parent(level)));
             return std::vector<std::string>{fs::parent(level)};
         },
         [&] { return "error rename " + levelPartial + " " + level + ": Permission denied"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useDataFolder(root);
        const std::vector<std::string> readOnly = c.plant();
        handOver(readOnly);

        const std::string answer = startAsNobody();

        const std::string expected = c.error();
        EXPECT_EQ(answer, expected);
        expectNothingLost();
        giveBack(readOnly);
        const std::size_t mark = server.scripted().requestCount();
        expectTheNextStartUpdates();
        if (std::string(c.name) == "FolderOfADownload") {
            // The verified download waited in its partial file: no second request for it.
            for (std::size_t i = mark; i < server.scripted().requests().size(); ++i) {
                EXPECT_NE(server.scripted().requests()[i].target,
                          "/windows/objects/" + testsupport::shaOf(faults::levelTwo.content));
            }
        }
    }
}
#endif

#ifdef _WIN32
// ---- files held open by another program (Windows) ----

// Another program that holds one file open without sharing, until it is ended. Its own files
// lie in `aside`, out of the data folder.
class Holder {
public:
    Holder(const std::string& path, const std::string& aside)
        : ready_(fs::join(aside, "held")),
          child_(testsupport::builtProgram("vk_update_driver"), {"hold", path, ready_},
                 fs::join(aside, "holder.out")) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!testsupport::exists(ready_) && !child_.ended() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            (void)child_.wait(0ms);
        }
    }
    bool holding() const { return testsupport::exists(ready_); }
    void release() {
        child_.kill();
        (void)child_.wait();
        std::filesystem::remove(u8(ready_));
    }

private:
    std::string ready_;
    testsupport::ChildProcess child_;
};

class HeldOpen : public LocalFault {
protected:
    void SetUp() override {
        LocalFault::SetUp();
        useDataFolder(fs::join(testsupport::scratchFolder("held-open"), "VorKalimetData"));
    }
};

TEST_F(HeldOpen, AFileHeldByAnotherProgramGivesTheSharingErrorAndLosesNothing) {
    struct Case {
        const char* name;
        std::function<std::string()> plant;  // the state; the file to hold
        std::string op;
    };
    const std::vector<Case> cases{
        {"Pointer", [&] { return update::paths::active(root); }, "open"},
        {"UnlistedFileOfTheActiveSlot",
         [&] {
             testsupport::writeAt(slot('a'), "saves/player.sav", "the player's save");
             return testsupport::at(slot('a'), "saves/player.sav");
         },
         "rename"},
        {"FileToReplaceWithACopy",
         [&] {
             plantCutOffUpdate();
             return testsupport::at(slot('b'), faults::exe.path);
         },
         "remove"},
        {"FileThatTheTidyingRemoves",
         [&] {
             testsupport::writeSlot(
                 root, 'b', testsupport::publish({faults::exe, {"old.pak", "dropped by build 2"}}, 1));
             return testsupport::at(slot('b'), "old.pak");
         },
         "remove"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useDataFolder(root);
        const std::string held = c.plant();
        Holder holder(held, fs::parent(root));
        ASSERT_TRUE(holder.holding());

        const base::Result<std::string> result = start();

        ASSERT_FALSE(result) << "the start succeeded past a held file";
        const base::Error& e = result.error();
        ASSERT_TRUE(e.hasCode() && e.isPathError()) << e.message();
        EXPECT_EQ(e.code(), sharingViolation) << e.message();
        EXPECT_EQ(e.op(), c.op) << e.message();
        EXPECT_NE(e.path().find(held), std::string::npos) << e.message();
        // The held file cannot be read to compare it either.
        holder.release();
        expectNothingLost();
        expectTheNextStartUpdates();
    }
}

TEST_F(HeldOpen, AHeldFileOfTheActiveSlotIsDownloadedInstead) {
    Holder holder(testsupport::at(slot('a'), faults::common.path), fs::parent(root));
    ASSERT_TRUE(holder.holding());

    const base::Result<std::string> result = start();

    ASSERT_TRUE(result) << result.error().message();
    const std::vector<std::string> requested = server.objectRequests();
    EXPECT_NE(std::find(requested.begin(), requested.end(), testsupport::shaOf(faults::common.content)),
              requested.end());
    EXPECT_EQ(testsupport::contentOf(testsupport::at(slot('b'), faults::common.path)),
              faults::common.content);
    holder.release();
    EXPECT_EQ(testsupport::changes(slotA, listedOfA()), std::vector<std::string>{});
}
#endif

}  // namespace
