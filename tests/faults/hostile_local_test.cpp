// Hostile local state: names of the data folder that are hard links, links, pipes, huge or
// endless files, case twins of listed files, and items swapped between a check and its use.
// Nothing outside the data folder is ever written, nothing waits, and every refusal names what
// it refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "tests/support/scripted_server.h"
#include "update/installer.h"
#include "update/session.h"

namespace {

namespace fs = platform::fs;
using testsupport::Reply;

std::filesystem::path u8(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// 100 distinct bytes, so that a shifted or doubled piece never verifies by accident.
std::string hundredBytes() {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>('!' + (i * 7) % 90));
    return bytes;
}

// A file of `size` bytes that takes no room: its end moved, nothing written (the C++ library of
// MinGW cannot move it past 2 GiB).
void makeSparse(const std::string& path, std::int64_t size) {
    testsupport::writeAt(fs::parent(path), fs::baseName(path), "");
#ifdef _WIN32
    HANDLE file = CreateFileW(u8(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    EXPECT_TRUE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end));
    CloseHandle(file);
#else
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
#endif
}

// Links and pipes can be made only on Linux.
[[maybe_unused]] std::string notRegularText(const std::string& path) {
    return "open " + path + ": a link or special file, not a regular file";
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::createFolders(fs::parent(destination)));
        ASSERT_TRUE(fs::createFolders(outside));
    }

    base::Status fetch() { return engine.fetch(object, destination, 0, object.Size); }

    void serveObject() {
        server.handle([content = content](const testsupport::ReceivedRequest& r) {
            return testsupport::rangeReply(r, content);
        });
    }

    // A file elsewhere on the volume, beside the data folder.
    std::string outsideFile(const std::string& name, const std::string& bytes) {
        testsupport::writeAt(outside, name, bytes);
        return fs::join(outside, name);
    }

    std::string root = testsupport::scratchFolder("hostile");
    std::string outside = fs::join(fs::parent(root), fs::baseName(root) + "-outside");
    testsupport::ScriptedServer server;
    testsupport::ReportLog log;
    update::installer engine = testsupport::makeInstaller(root, server.url("/windows/"), log);
    std::string content = hundredBytes();
    update::entry object = testsupport::entryOf("data/object.bin", content);
    std::string destination = testsupport::at(update::paths::slotFolder(root, 'a'), object.Path);
    std::string partial = update::paths::partial(root, object.SHA256);
};

// ---- hard links ----

// A partial download that is another file's second name loses that name and the object starts
// from 0 in a file of its own: truncating or appending would write the other file.
TEST_F(Hostile, AHardLinkAtThePartialDownloadIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"longer than the object", std::string(300, 'x')},
        {"the object's first bytes", content.substr(0, 40)},
        {"the whole object", content},
    };
    serveObject();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string other = outsideFile(c.name, c.bytes);
        std::filesystem::create_hard_link(u8(other), u8(partial));
        base::Result<fs::Info> seen = fs::Folder::open(root)->status(fs::baseName(partial));
        ASSERT_TRUE(seen);
        ASSERT_EQ(seen->links, 2) << "the system reports the names of a file";
        const std::size_t before = server.requestCount();

        const base::Status result = fetch();

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(testsupport::contentOf(other), c.bytes) << "the other name's file is unchanged";
        EXPECT_EQ(testsupport::contentOf(destination), content);
        EXPECT_FALSE(fs::sameFile(other, destination));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1) << "the object is asked for again";
        EXPECT_FALSE(requests.back().hasHeader("Range"));
        ASSERT_TRUE(fs::remove(destination));
    }
}

// ---- the session lock ----

TEST_F(Hostile, TheLockIsExclusiveWhileItsFileIsOpen) {
    const std::string lock = update::paths::lock(root);
    base::Result<fs::File> first = fs::lockFile(lock);
    ASSERT_TRUE(first) << first.error().message();
    base::Result<fs::File> second = fs::lockFile(lock);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().hasCode());
    ASSERT_TRUE(first->close());
    EXPECT_TRUE(fs::lockFile(lock));
}

#ifndef _WIN32
// The launcher, vk-release install and any other start share one lock function; what it refuses
// is refused with the lock's own text, and the link's target is never made.
TEST_F(Hostile, ALinkOrPipeAtTheLockIsRefusedWithTheLocksTextAndNeverWaitedOn) {
    const std::string lock = update::paths::lock(root);
    const std::string target = fs::join(outside, "made-through-the-link");
    struct Case {
        const char* name;
        void (*make)(const std::string& lock, const std::string& target);
    };
    const std::vector<Case> cases = {
        {"a link to a missing file",
         [](const std::string& l, const std::string& t) { std::filesystem::create_symlink(u8(t), u8(l)); }},
        {"a pipe", [](const std::string& l, const std::string&) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(lock, target);

        const base::Status locked = update::holdSessionLock(root);

        ASSERT_FALSE(locked);
        EXPECT_EQ(
            locked.error().message(),
            "close any other copy of Vor Kalimet and check folder permissions: " + notRegularText(lock));
        EXPECT_FALSE(testsupport::exists(target));
        EXPECT_FALSE(std::filesystem::is_regular_file(u8(lock)));
        ASSERT_TRUE(fs::remove(lock));
    }
}
#else
TEST_F(Hostile, ALinkOrPipeAtTheLockIsRefusedWithTheLocksTextAndNeverWaitedOn) {
    GTEST_SKIP() << "Wine makes no symbolic links (CreateSymbolicLinkW creates nothing) and no pipes in a "
                    "folder; the POSIX back end shows the refusal";
}
#endif

// ---- local files read within bounds ----

// A record or pointer of 100 GiB that costs nothing on disk: read only through its bound, and
// refused with the texts that an over-long download meets.
TEST_F(Hostile, AHugeSparseRecordOrPointerIsReadOnlyThroughItsBound) {
    constexpr std::int64_t hundredGiB = std::int64_t{100} << 30;
    makeSparse(update::paths::record(root, 'a'), hundredGiB);
    const update::LocalResult local = engine.local('a');
    ASSERT_TRUE(local.error);
    EXPECT_EQ(local.error->message(), "invalid release envelope");
    EXPECT_EQ(local.bytes.size(), 8'388'609u);

    makeSparse(update::paths::active(root), hundredGiB);
    const base::Result<std::string> started = engine.attempt();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "invalid active slot");
    EXPECT_EQ(server.requestCount(), 0u);
}

#ifndef _WIN32
// An endless device behind a link, or a pipe that nobody writes: refused by type, at once, with
// the path named; nothing is read from it and nothing waits on it.
TEST_F(Hostile, SpecialFilesAtTheRecordOrPointerAreRefusedWithoutWaiting) {
    struct Case {
        const char* name;
        const char* item;
        bool pipe;  // else a link to /dev/zero
    };
    const std::vector<Case> cases = {
        {"record linked to /dev/zero", "a.vk", false},
        {"record that is a pipe", "a.vk", true},
        {"pointer linked to /dev/zero", "active", false},
        {"pointer that is a pipe", "active", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fs::join(root, c.item);
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", u8(path));
        }
        std::optional<base::Error> error;
        if (std::string(c.item) == "active") {
            const base::Result<std::string> started = engine.attempt();
            if (!started) error = started.error();
        } else {
            error = engine.local('a').error;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), notRegularText(path));
        EXPECT_FALSE(base::isNotFound(*error));
        ASSERT_TRUE(fs::remove(path));
    }
}
#else
TEST_F(Hostile, SpecialFilesAtTheRecordOrPointerAreRefusedWithoutWaiting) {
    GTEST_SKIP() << "Wine makes no pipes in a folder and no symbolic links; the POSIX back end shows it";
}
#endif

// ---- case twins ----

// A name of its own on a file system that tells case apart, which a case-folding comparison
// takes for the listed file: it is preserved, and only the very file that the record lists goes.
TEST_F(Hostile, ACaseTwinOfADroppedListedFileIsPreservedNotRemoved) {
    std::string data = root;
#ifdef _WIN32
    // Made by the runner (tests/faults/with-volumes) on the host, where both names can exist.
    const char* prepared = std::getenv("VORKALIMET_FAULTS_TWINS");
    if (prepared == nullptr || *prepared == '\0') GTEST_SKIP() << "the runner made no folder with case twins";
    data = testsupport::hostPath(prepared);
#else
    testsupport::writeAt(update::paths::slotFolder(data, 'a'), "data/c.bin", "listed");
    testsupport::writeAt(update::paths::slotFolder(data, 'a'), "data/C.BIN", "twin");
#endif
    const std::string slot = update::paths::slotFolder(data, 'a');
    ASSERT_EQ(testsupport::contentOf(testsupport::at(slot, "data/c.bin")), "listed");
    ASSERT_EQ(testsupport::contentOf(testsupport::at(slot, "data/C.BIN")), "twin");
    update::release record;
    record.Product = "vor-kalimet-windows-x64";
    record.Build = 1;
    record.Protocol = 1;
    record.MinimumLauncher = 1;
    record.Files = {testsupport::entryOf("Vor Kalimet.exe", ""),
                    testsupport::entryOf("data/c.bin", "listed")};
    const std::unordered_set<std::string> keep{"vor kalimet.exe"};

    const base::Status tidied = update::inspect(slot, &record, &keep);

    ASSERT_TRUE(tidied) << tidied.error().message();
    std::vector<std::string> preserved = testsupport::foldersStartingWith(data, "preserved-game-a-");
    ASSERT_EQ(preserved.size(), 1u);
    EXPECT_EQ(testsupport::contentOf(testsupport::at(fs::join(data, preserved[0]), "data/C.BIN")), "twin");
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(u8(testsupport::at(slot, "data")))) {
        left.push_back(item.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

// ---- races between a check and its use ----

// The seam is the object request: the server's handler runs after fetch has looked at the
// partial download and before it opens it.
TEST_F(Hostile, AHardLinkPlantedAtThePartialAfterItsCheckIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        std::optional<std::string> partialBefore;
        std::string otherBytes;
        bool refused;  // else the object is fetched from 0 into a file of its own
    };
    const std::vector<Case> cases = {
        {"no partial at the check", std::nullopt, std::string(300, 'x'), false},
        {"a partial to resume at the check", content.substr(0, 40), content.substr(0, 40), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.partialBefore) testsupport::writeAt(root, fs::baseName(partial), *c.partialBefore);
        const std::string other = outsideFile(c.name, c.otherBytes);
        server.handle([&](const testsupport::ReceivedRequest& r) {
            std::error_code ignored;
            std::filesystem::remove(u8(partial), ignored);
            std::filesystem::create_hard_link(u8(other), u8(partial));
            return testsupport::rangeReply(r, content);
        });

        const base::Status result = fetch();

        EXPECT_EQ(testsupport::contentOf(other), c.otherBytes) << "the other name's file is unchanged";
        if (c.refused) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "unexpected partial file");
            ASSERT_TRUE(fs::remove(partial));
        } else {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(testsupport::contentOf(destination), content);
            ASSERT_TRUE(fs::remove(destination));
        }
    }
}

#ifndef _WIN32
TEST_F(Hostile, ALinkPlantedAtThePartialAfterItsCheckIsNeverFollowed) {
    testsupport::writeAt(root, fs::baseName(partial), content.substr(0, 40));
    const std::string other = outsideFile("resumed-through-the-link", content.substr(0, 40));
    server.handle([&](const testsupport::ReceivedRequest& r) {
        std::filesystem::remove(u8(partial));
        std::filesystem::create_symlink(u8(other), u8(partial));
        return testsupport::rangeReply(r, content);
    });

    const base::Status result = fetch();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unexpected partial file");
    EXPECT_EQ(testsupport::contentOf(other), content.substr(0, 40));
    EXPECT_TRUE(std::filesystem::is_symlink(u8(partial)));
}

// The slot folder swapped for a link to a folder outside, while an object downloads (the
// server's handler) or just before a copy (the "Installing" report): nothing lands outside.
TEST_F(Hostile, ASlotSwappedForALinkDuringTheFillTakesNoWriteOutside) {
    const std::vector<testsupport::GameFile> files = testsupport::sampleGame();
    const testsupport::Published one = testsupport::publish(files, 1);
    const testsupport::Published two =
        testsupport::publish(testsupport::withFile(files, "data/new.bin", "new"), 2);
    for (const bool duringACopy : {false, true}) {
        SCOPED_TRACE(duringACopy ? "before a copy" : "during a download");
        const std::string data = testsupport::scratchFolder("hostile-swap");
        const std::string elsewhere = testsupport::scratchFolder("hostile-swap-outside");
        const std::string target = update::paths::slotFolder(data, duringACopy ? 'b' : 'a');
        testsupport::DownloadServer downloads;
        testsupport::ReportLog reports;
        // Files are placed side by side: the first request or report to come swaps, once.
        std::once_flag once;
        std::atomic<bool> swapped = false;
        auto swap = [&] {
            std::call_once(once, [&] {
                std::filesystem::create_directories(u8(fs::join(elsewhere, "data")));
                // One exchange, so that the engine, which may be making the slot's folders at this
                // moment, never finds the slot missing and makes it anew between two steps.
                const std::string link = data + "/swap-link";
                std::filesystem::create_symlink(u8(elsewhere), u8(link));
                if (renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
                    throw std::system_error(errno, std::generic_category(), "exchange " + target);
                }
                swapped = true;
            });
        };
        if (duringACopy) {
            testsupport::writeSlot(data, 'a', one);
            testsupport::writeAt(data, "active", "a");
            downloads.offer(two);
            reports.onReport([&](const testsupport::Progress& p) {
                if (p.text == "Installing") swap();
            });
        } else {
            downloads.offer(one);
            downloads.onObject([&](const testsupport::ReceivedRequest&, const std::string&) {
                swap();
                return std::optional<Reply>();
            });
        }
        update::installer start = testsupport::makeInstaller(data, downloads.baseURL(), reports);

        const base::Result<std::string> result = start.attempt();

        ASSERT_TRUE(swapped);
        EXPECT_FALSE(result);
        std::vector<std::string> written;
        for (const auto& item : std::filesystem::recursive_directory_iterator(u8(elsewhere))) {
            if (!item.is_directory()) written.push_back(item.path().string());
        }
        EXPECT_TRUE(written.empty()) << written.front();
    }
}
#else
TEST_F(Hostile, ALinkPlantedAtThePartialAfterItsCheckIsNeverFollowed) {
    GTEST_SKIP() << "Wine makes no symbolic links (CreateSymbolicLinkW creates nothing); the POSIX back end "
                    "shows it, and the hard-link race shows the check on both targets";
}
TEST_F(Hostile, ASlotSwappedForALinkDuringTheFillTakesNoWriteOutside) {
    GTEST_SKIP() << "Wine makes no symbolic links or junctions; the POSIX back end shows it";
}
#endif

}  // namespace
