// The file primitives against real files: the content test, the atomic write and the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "tests/support/env.h"
#include "update/installer.h"

#ifdef _WIN32
#include <malloc.h>
#include <windows.h>
#else
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = platform::fs;

// Exercises update::matches, update::store and update::copyFile on real files in a scratch folder.
// The tests plant files with put, run one of the three, and read the result back with contentOf,
// or list the folder to show that no temporary was left behind. Generated content is
// deterministic, so expected bytes and digests can be computed in place. Failure cases compare
// both the error and what remains on disk, since a failed operation must leave the earlier content
// whole. Some steps exist on one platform only, such as the heap count on Windows and the
// file-size limit elsewhere.
void put(const std::string& path, const std::string& content) {
    auto file = fs::open(path, fs::Mode::writeCreateTruncate);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write(content.data(), content.size()));
    ASSERT_TRUE(file->close());
}

// A file that cannot be read gives nullopt, which keeps a missing file apart from an empty one,
// whose content is "".
std::optional<std::string> contentOf(const std::string& path) {
    auto bytes = fs::readFile(path);
    if (!bytes) return std::nullopt;
    return *bytes;
}

// Names of the items directly in `folder`.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    auto walked = fs::walk(folder, [&](const std::string& path, const base::Result<fs::Info>& info) {
        if (!info) return base::Status(base::fail(info.error()));
        // The walk also reports the folder itself and everything deeper, so both are filtered out
        // here.
        if (path != folder && fs::parent(path) == folder) names.push_back(fs::baseName(path));
        return base::Status();
    });
    EXPECT_TRUE(walked) << walked.error().message();
    return names;
}

// Recognises a leftover of store by its name alone: the prefix must stay the one store gives its
// temporaries, or the checks built on this would pass whatever was left.
bool anyWriteTemporary(const std::string& folder) {
    for (const std::string& name : namesIn(folder)) {
        if (name.starts_with("write-")) return true;
    }
    return false;
}

// Content that spans several reads of any buffer size and ends off a power of two.
std::string largeContent(std::size_t size) {
    std::string content(size, '\0');
    // The fixed seed makes equal sizes give equal bytes, and a shorter content is a prefix of a
    // longer one. The unsigned arithmetic wraps modulo 2^32 by definition.
    std::uint32_t x = 12345;
    for (char& c : content) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(x >> 24);
    }
    return content;
}

update::entry entryFor(const std::string& content) {
    return {"file.bin", platform::crypto::digestText(platform::crypto::sha256(content)),
            static_cast<std::int64_t>(content.size())};
}

std::string upperCase(std::string text) {
    for (char& c : text) {
        // Only a to f need changing in a hex digest; the digits have no case.
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

class FilesTest : public ::testing::Test {
protected:
    std::string folder = testsupport::scratchFolder("files");
    std::string at(const std::string& name) const { return fs::join(folder, name); }
};

// ---- matches ----

struct MatchCase {
    const char* name;
    std::optional<std::string> onDisk;  // none: no file at all
    std::string listed;                 // the content the entry describes
    bool upperCaseDigest = false;
    std::optional<std::int64_t> listedSize;  // overrides the listed content's size
    bool expected;
};

TEST_F(FilesTest, MatchesOnlyTheExactSizeAndLowerCaseDigest) {
    const std::string game = "MZ game content\n";
    const std::string big = largeContent((std::size_t{9} << 20) + 7);
    const std::vector<MatchCase> cases = {
        {"exact content", game, game, false, std::nullopt, true},
        {"missing file", std::nullopt, game, false, std::nullopt, false},
        {"one byte longer", game + "x", game, false, std::nullopt, false},
        {"one byte shorter", game.substr(1), game, false, std::nullopt, false},
        {"same size, other content", "NZ game content\n", game, false, std::nullopt, false},
        {"upper-case digest", game, game, true, std::nullopt, false},
        {"right digest, wrong listed size", game, game, false, 15, false},
        {"empty file", "", "", false, std::nullopt, true},
        {"empty file against a size", "", "", false, 1, false},
        {"large file across many reads", big, big, false, std::nullopt, true},
        {"large file one byte longer", big + "\x01", big, false, std::nullopt, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const MatchCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each row has a path of its own, so the row without a file cannot find one left by an
        // earlier row.
        const std::string path = at("m" + std::to_string(i) + ".bin");
        if (c.onDisk) put(path, *c.onDisk);
        update::entry e = entryFor(c.listed);
        if (c.upperCaseDigest) e.SHA256 = upperCase(e.SHA256);
        // The game text is 16 bytes long, so the listed 15 is off by one while the digest stays
        // right: the size must be compared too.
        if (c.listedSize) e.Size = *c.listedSize;
        EXPECT_EQ(update::matches(path, e), c.expected);
    }
}

#ifdef _WIN32
// The bytes of the runtime's heap in use.
std::int64_t heapInUse() {
    // A zeroed _HEAPINFO starts the walk at the first heap entry, and each call moves it on to the
    // next. The loop ends at the first status other than _HEAPOK.
    _HEAPINFO info{};
    std::int64_t used = 0;
    while (_heapwalk(&info) == _HEAPOK) {
        if (info._useflag == _USEDENTRY) used += static_cast<std::int64_t>(info._size);
    }
    return used;
}
#endif

// The fill hashes on threads of its own, which end with it: what a thread kept for hashing goes
// with it, and nothing else of the heap. With MinGW's runtime a thread_local object's destructor
// ran on storage already freed and freed another block in place of its own.
TEST_F(FilesTest, HashingOnThreadsThatEndKeepsNoneOfTheirMemory) {
#ifndef _WIN32
    GTEST_SKIP() << "the fault is one of MinGW's runtime, and the count is its heap's";
#else
    const std::string content = largeContent(200000);
    put(at("hashed.bin"), content);
    const update::entry e = entryFor(content);
    const auto hashOnThreads = [&] {
        std::vector<std::thread> threads;
        // A vector<bool> would pack the flags into shared words, and the threads' writes would
        // race; separate chars do not.
        std::vector<char> matched(8, 0);
        for (std::size_t i = 0; i < matched.size(); ++i) {
            // The index is captured by value because the loop changes i while the thread may still
            // be starting.
            threads.emplace_back([&, i] { matched[i] = update::matches(at("hashed.bin"), e); });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(std::count(matched.begin(), matched.end(), 1), 8);
    };
    hashOnThreads();  // whatever the first use makes once
    const std::int64_t before = heapInUse();
    // Eight rounds of eight threads make the 64 counted below.
    for (int round = 0; round < 8; ++round) hashOnThreads();
    // 64 threads, each with a buffer of 64 KiB: four of them kept would be 256 KiB.
    EXPECT_LT(heapInUse() - before, std::int64_t{256} << 10);
#endif
}

TEST_F(FilesTest, EmptyFileMatchesTheDigestOfEmptyInput) {
    put(at("empty"), "");
    // The digest is written out rather than computed, so the check does not lean on the crypto
    // helper that entryFor uses.
    const update::entry e{"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0};
    EXPECT_TRUE(update::matches(at("empty"), e));
}

TEST_F(FilesTest, MatchesOnAFolderIsFalse) {
    ASSERT_TRUE(fs::createFolders(at("sub")));
    // The entry describes empty content, so a folder mistaken for an empty file would match.
    EXPECT_FALSE(update::matches(at("sub"), entryFor("")));
}

// ---- store ----

TEST_F(FilesTest, StoreReplacesTheTargetAndLeavesNoTemporary) {
    const std::string target = at("a.vk");
    put(target, std::string(1000, 'o'));
    // The target goes from 1000 bytes to 1, to 0 and then to 3145728, so both shrinking and
    // growing replacements are covered.
    for (const std::string& bytes : {std::string("b"), std::string(), largeContent(3 << 20)}) {
        ASSERT_TRUE(update::store(target, bytes));
        EXPECT_EQ(contentOf(target), bytes);
        EXPECT_FALSE(anyWriteTemporary(folder));
    }
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"a.vk"});
}

TEST_F(FilesTest, StoreCreatesAMissingTarget) {
    ASSERT_TRUE(update::store(at("active"), "a"));
    EXPECT_EQ(contentOf(at("active")), "a");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"active"});
}

TEST_F(FilesTest, StoreIntoAMissingFolderFailsAndCreatesNothing) {
    auto stored = update::store(fs::join(at("missing"), "active"), "a");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(base::isNotFound(stored.error())) << stored.error().message();
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(FilesTest, StoreOntoAFolderFailsAndRemovesItsTemporary) {
    // The rename is the step that fails here: everything before it succeeded.
    ASSERT_TRUE(fs::createFolders(fs::join(at("a.vk"), "inside")));
    EXPECT_FALSE(update::store(at("a.vk"), "record"));
    EXPECT_FALSE(anyWriteTemporary(folder));
}

#ifndef _WIN32
// Holds the process's file-size limit at `bytes` with SIGXFSZ ignored, so that a write past the
// limit fails with EFBIG as a full disk fails a write; restores both at its end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct sigaction ignore {};
        // The default action of SIGXFSZ ends the process, so it must be ignored before the limit
        // falls.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &savedAction_);
        rlimit limited = saved_;
        // Only the soft limit is lowered. The hard limit stays as saved, so an unprivileged
        // process can raise the soft one again.
        limited.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        // The limit is lifted before the signal's action returns, so no write can meet the limit
        // while the signal would end the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        sigaction(SIGXFSZ, &savedAction_, nullptr);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    struct sigaction savedAction_ {};
    bool ok_ = false;
};
#endif

#ifdef _WIN32
// Under Wine the suite's runner mounts a small tmpfs and names it here: a real full volume.
std::optional<std::string> fullDiskFolder() {
    const char* folder = std::getenv("VORKALIMET_FULL_DISK");
    // A variable that is set but empty counts as unset, and the test is then skipped.
    if (folder == nullptr || *folder == '\0') return std::nullopt;
    return testsupport::hostPath(folder);
}
#endif

TEST_F(FilesTest, StoreWhoseWriteFailsKeepsTheOldContent) {
    const std::string old = "old record";
    // These 262144 bytes are four times the 65536 that the limit below allows, so the write has to
    // fail partway and not at its first byte.
    const std::string bytes = largeContent(256 << 10);
#ifdef _WIN32
    auto full = fullDiskFolder();
    if (!full)
        GTEST_SKIP() << "no full volume: the runner mounts a small tmpfs and sets VORKALIMET_FULL_DISK";
    const std::string target = fs::join(*full, "a.vk");
    put(target, old);
    auto stored = update::store(target, bytes);
    const std::string where = *full;
    const std::int64_t expectedCode = 112;  // ERROR_DISK_FULL
#else
    const std::string target = at("a.vk");
    put(target, old);
    base::Status stored;
    {
        FileSizeLimit limit(64 << 10);
        ASSERT_TRUE(limit.ok());
        stored = update::store(target, bytes);
    }
    const std::string where = folder;
    const std::int64_t expectedCode = EFBIG;
#endif
    ASSERT_FALSE(stored);
    ASSERT_TRUE(stored.error().hasCode()) << stored.error().message();
    EXPECT_EQ(stored.error().code(), expectedCode) << stored.error().message();
    EXPECT_EQ(contentOf(target), old);
    EXPECT_FALSE(anyWriteTemporary(where));
}

// ---- copyFile ----

TEST_F(FilesTest, CopyOntoALongerFileLeavesExactlyTheSource) {
    const std::string source = largeContent((std::size_t{5} << 20) + 3);
    put(at("from"), source);
    // The destination starts 3145725 bytes longer than the source, 8388608 against 5242883; a copy
    // that did not cut the file would leave that tail.
    put(at("to"), largeContent(std::size_t{8} << 20));
    ASSERT_TRUE(update::copyFile(at("from"), at("to")));
    EXPECT_EQ(contentOf(at("to")), source);

    put(at("small"), "tiny");
    ASSERT_TRUE(update::copyFile(at("small"), at("to")));
    EXPECT_EQ(contentOf(at("to")), "tiny");
}

TEST_F(FilesTest, CopyCreatesAMissingDestination) {
    put(at("from"), "");
    ASSERT_TRUE(update::copyFile(at("from"), at("to")));
    EXPECT_EQ(contentOf(at("to")), "");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(at("to").c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
#endif
}

TEST_F(FilesTest, CopyFromAMissingSourceTouchesNoDestination) {
    auto copied = update::copyFile(at("missing"), at("to"));
    ASSERT_FALSE(copied);
    EXPECT_TRUE(base::isNotFound(copied.error())) << copied.error().message();
    EXPECT_FALSE(contentOf(at("to")));

    put(at("kept"), "kept content");
    // An existing destination must survive as well: opening it with truncation before the source
    // is known to open would empty it.
    ASSERT_FALSE(update::copyFile(at("missing"), at("kept")));
    EXPECT_EQ(contentOf(at("kept")), "kept content");
}

TEST_F(FilesTest, CopyIntoAMissingFolderFails) {
    put(at("from"), "x");
    auto copied = update::copyFile(at("from"), fs::join(at("missing"), "to"));
    ASSERT_FALSE(copied);
    // The source exists, so the not-found error can only come from the destination's folder.
    EXPECT_TRUE(base::isNotFound(copied.error())) << copied.error().message();
}

}  // namespace
