// The file-system back end of this target against real folders.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tests/support/env.h"
#include "tests/support/system_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

namespace fs = platform::fs;
using testsupport::systemText;

// Checks platform::fs against real files, folders, links and handles: what each operation does on
// disk and which error it gives when the system refuses. Most tests work in the fixture's scratch
// folder, plant items with writeFile and judge the outcome with contentOf, exists or a recorded
// walk. Failures go through expectPathError where the whole message matters, and through op, path
// and code where only part of it does. The last tests depend on the platform: Windows ones hold a
// file open without sharing, the others use links, a pipe and a child process without privileges.
void writeFile(const std::string& path, const std::string& content) {
    base::Result<fs::File> file = fs::open(path, fs::Mode::writeCreateTruncate);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(file->write(content.data(), content.size()).has_value());
    ASSERT_TRUE(file->close().has_value());
}

// A failed read gives the error's message in angle brackets, so a comparison with the expected
// content fails and prints the reason.
std::string contentOf(const std::string& path) {
    base::Result<std::string> content = fs::readFile(path);
    return content ? *content : "<" + content.error().message() + ">";
}

// Looks at the item itself without following links, so a dangling link still counts as existing.
bool exists(const std::string& path) { return fs::linkStatus(path).has_value(); }

// A path error carries the operation, the path, the native code and the system's text.
void expectPathError(const base::Error& error, const std::string& op, const std::string& path,
                     std::int64_t code) {
    EXPECT_TRUE(error.isPathError()) << error.message();
    EXPECT_EQ(error.op(), op) << error.message();
    EXPECT_EQ(error.path(), path) << error.message();
    EXPECT_EQ(error.code(), code) << error.message();
    // Fatal, because the cause is dereferenced below.
    ASSERT_NE(error.cause(), nullptr);
    // Without this, an empty text on both sides would satisfy the comparison that follows.
    EXPECT_FALSE(systemText(code).empty());
    EXPECT_EQ(error.cause()->message(), systemText(code));
    // The format is operation, space, path, colon, space and system text. For a rename the path
    // part holds both names with a space between them.
    EXPECT_EQ(error.message(), op + " " + path + ": " + systemText(code));
}

class FileSystem : public ::testing::Test {
protected:
    std::string folder = testsupport::scratchFolder("fs");
    std::string at(std::string_view name) const { return fs::join(folder, name); }
};

// 400 characters: beyond MAX_PATH, so Windows needs the extended-length form for every call.
TEST_F(FileSystem, LongPathIsCreatedWrittenRenamedWalkedAndRemoved) {
    std::string deep = folder;
    std::vector<std::string> folders;
    // However long the build folder's path, the file's path passes 400 characters.
    while (fs::join(deep, "written-file-with-a-long-name.txt").size() < 400) {
        // Each of the first ten levels adds 19 characters: a separator and an 18-character name
        // such as "long-folder-name-0".
        deep = fs::join(deep, "long-folder-name-" + std::to_string(folders.size()));
        folders.push_back(deep);
    }
    std::string written = fs::join(deep, "written-file-with-a-long-name.txt");
    std::string target = fs::join(deep, "existing-target-with-a-long-name.txt");
    ASSERT_GE(written.size(), 400u);

    ASSERT_TRUE(fs::createFolders(deep).has_value());
    // The 26 old bytes outnumber the 3 new ones, so any remnant of the replaced file would show in
    // the content read back.
    writeFile(target, "old content that is longer");
    writeFile(written, "new");
    base::Result<fs::Info> info = fs::status(written);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->kind, fs::Kind::regular);
    EXPECT_EQ(info->size, 3);

    base::Status renamed = fs::rename(written, target);
    ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
    EXPECT_EQ(contentOf(target), "new");
    EXPECT_FALSE(exists(written));

    std::vector<std::string> seen;
    base::Status walked =
        fs::walk(folders.front(), [&](const std::string& path, const base::Result<fs::Info>& item) {
            EXPECT_TRUE(item.has_value()) << item.error().message();
            seen.push_back(path);
            return base::Status();
        });
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    // Each folder holds just one subfolder, so the walk order is the order of creation. The
    // innermost one holds only the target, since the other file was renamed onto it.
    std::vector<std::string> expected = folders;
    expected.push_back(target);
    EXPECT_EQ(seen, expected);

    ASSERT_TRUE(fs::remove(target).has_value());
    // Deepest first, because remove refuses a folder that still has something in it.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        base::Status removed = fs::remove(*it);
        ASSERT_TRUE(removed.has_value()) << removed.error().message();
    }
    EXPECT_FALSE(exists(folders.front()));
}

TEST_F(FileSystem, MissingFileAndMissingParentAreBothNotFound) {
    const std::string present = at("present");
    writeFile(present, "x");
    // Pairs an operation with the name its error must carry, which is not always the function
    // called: readFile reports "open", and walk reports "lstat" for its root.
    struct Operation {
        std::string op;
        std::function<base::Status(const std::string&)> run;
    };
    // Drops the Info and keeps only success or the error, so that operations with different result
    // types fit one signature.
    auto status = [](base::Result<fs::Info> r) { return r ? base::Status() : base::fail(r.error()); };
    const std::vector<Operation> operations = {
        {"open",
         [](const std::string& p) {
             auto r = fs::open(p, fs::Mode::readOnly);
             return r ? base::Status() : base::fail(r.error());
         }},
        {"open",
         [](const std::string& p) {
             auto r = fs::open(p, fs::Mode::appendExisting);
             return r ? base::Status() : base::fail(r.error());
         }},
        {"open",
         [](const std::string& p) {
             auto r = fs::readFile(p);
             return r ? base::Status() : base::fail(r.error());
         }},
        {"stat", [&](const std::string& p) { return status(fs::status(p)); }},
        {"lstat", [&](const std::string& p) { return status(fs::linkStatus(p)); }},
        {"remove", [](const std::string& p) { return fs::remove(p); }},
        {"lstat",
         [](const std::string& p) {
             return fs::walk(p, [](const std::string&, const base::Result<fs::Info>& i) {
                 return i ? base::Status() : base::fail(i.error());
             });
         }},
    };
    // Covers both ways a path can be absent: no such name in a folder that exists, and a folder on
    // the way that does not exist.
    for (const std::string& missing : {at("missing"), fs::join(at("no-such-folder"), "file")}) {
        for (const Operation& operation : operations) {
            base::Status result = operation.run(missing);
            ASSERT_FALSE(result.has_value()) << operation.op << " " << missing;
            EXPECT_TRUE(base::isNotFound(result.error())) << result.error().message();
            EXPECT_EQ(result.error().op(), operation.op);
            EXPECT_EQ(result.error().path(), missing);
        }
        // The new name is free and its folder exists, so the not-found error must be about the
        // source.
        base::Status renamed = fs::rename(missing, present + "2");
        ASSERT_FALSE(renamed.has_value());
        EXPECT_TRUE(base::isNotFound(renamed.error())) << renamed.error().message();
        EXPECT_EQ(renamed.error().op(), "rename");
        // The suffix turns the parent into the name of a folder that was never made, so creation
        // fails on the folder and not on the pattern.
        base::Result<fs::File> temp = fs::createTemp(fs::parent(missing) + "-x", "write-*");
        ASSERT_FALSE(temp.has_value());
        EXPECT_TRUE(base::isNotFound(temp.error())) << temp.error().message();
        EXPECT_EQ(temp.error().op(), "createtemp");
    }
    // The system says which of the two it was.
    base::Result<fs::Info> file = fs::status(at("missing"));
    base::Result<fs::Info> folderMissing = fs::status(fs::join(at("no-such-folder"), "file"));
#ifdef _WIN32
    // Windows has two codes for the two cases, and isNotFound has to accept both, as the loop
    // above has shown.
    EXPECT_EQ(file.error().code(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(folderMissing.error().code(), ERROR_PATH_NOT_FOUND);
#endif
    // The error's own code is passed back in, so this checks that operation, path and text agree
    // with the code, whichever code the platform gave.
    expectPathError(file.error(), "stat", at("missing"), file.error().code());
    expectPathError(folderMissing.error(), "stat", fs::join(at("no-such-folder"), "file"),
                    folderMissing.error().code());
}

TEST_F(FileSystem, CreateFoldersMakesParentsAcceptsAFolderAndRefusesAFile) {
    std::string deep = fs::join(at("one"), "two/three");
    ASSERT_TRUE(fs::createFolders(deep).has_value());
    EXPECT_EQ(fs::linkStatus(deep)->kind, fs::Kind::folder);
    EXPECT_TRUE(fs::createFolders(deep).has_value());
    // A trailing separator must not turn into an extra, empty path element.
    EXPECT_TRUE(fs::createFolders(deep + std::string(1, fs::separator)).has_value());
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(at("one").c_str(), &st), 0);
    // Setting the mask is the only way to read it, so it is restored at once. The folder looked at
    // is a parent made along the way: with a mask of 027, 0755 becomes 0750.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
#endif

    std::string file = at("plain");
    writeFile(file, "x");
    for (const std::string& blocked : {file, fs::join(file, "below/deeper")}) {
        base::Status made = fs::createFolders(blocked);
        ASSERT_FALSE(made.has_value()) << blocked;
        EXPECT_EQ(made.error().op(), "mkdir");
        // In both cases the error names the plain file that stands in the way, not the deeper path
        // asked for: creating plain/below/deeper fails with the path plain.
        EXPECT_EQ(made.error().path(), file);
        EXPECT_FALSE(base::isNotFound(made.error()));
    }
    EXPECT_EQ(contentOf(file), "x");
}

TEST_F(FileSystem, OpenModes) {
    std::string path = at("modes");
    writeFile(path, "0123456789");

    // Create-and-truncate empties an existing file; reading is allowed only where the mode says.
    {
        base::Result<fs::File> file = fs::open(path, fs::Mode::readWriteCreateTruncate);
        ASSERT_TRUE(file.has_value());
        char byte;
        base::Result<std::size_t> n = file->read(&byte, 1);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        // Reading at the end of a file is a success with a count of 0, not an error.
        EXPECT_EQ(*n, 0u);
        ASSERT_TRUE(file->write("abc", 3).has_value());
        ASSERT_TRUE(file->flush().has_value());
        ASSERT_TRUE(file->close().has_value());
        EXPECT_EQ(contentOf(path), "abc");
    }
    {
        base::Result<fs::File> file = fs::open(path, fs::Mode::writeCreateTruncate);
        ASSERT_TRUE(file.has_value());
        char byte;
        base::Result<std::size_t> n = file->read(&byte, 1);
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().op(), "read");
        EXPECT_EQ(n.error().path(), path);
        // The file is left to its destructor this time, and the two bytes must be readable after
        // the block.
        ASSERT_TRUE(file->write("de", 2).has_value());
    }
    EXPECT_EQ(contentOf(path), "de");
    {
        base::Result<fs::File> file = fs::open(path, fs::Mode::appendExisting);
        ASSERT_TRUE(file.has_value());
        // No seek comes first: this mode keeps the content and writes at its end, so "de" becomes
        // "defg".
        ASSERT_TRUE(file->write("fg", 2).has_value());
        ASSERT_TRUE(file->flush().has_value());
        ASSERT_TRUE(file->close().has_value());
    }
    EXPECT_EQ(contentOf(path), "defg");
    {
        base::Result<fs::File> file = fs::open(path, fs::Mode::readOnly);
        ASSERT_TRUE(file.has_value());
        base::Status written = file->write("x", 1);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().op(), "write");
        EXPECT_EQ(written.error().path(), path);
        EXPECT_TRUE(written.error().hasCode());
        ASSERT_TRUE(file->close().has_value());
        EXPECT_FALSE(file->isOpen());
        // A second close is reported as an error of its own and does not pass silently.
        base::Status again = file->close();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().op(), "close");
    }
    EXPECT_EQ(contentOf(path), "defg");
    // A moved-from file no longer owns the handle.
    base::Result<fs::File> first = fs::open(path, fs::Mode::readOnly);
    ASSERT_TRUE(first.has_value());
    fs::File second = std::move(*first);
    // The source of the move is inspected on purpose: it must report itself closed, or two objects
    // would claim one handle.
    EXPECT_FALSE(first->isOpen());
    EXPECT_TRUE(second.isOpen());
    EXPECT_EQ(second.path(), path);
    char buffer[8];
    // The buffer holds 8 bytes and the file 4, so a short count is the right answer. A failed read
    // becomes 0 and fails the comparison too.
    EXPECT_EQ(second.read(buffer, sizeof buffer).value_or(0), 4u);
}

TEST_F(FileSystem, CreatedFilesHaveTheirModes) {
    struct ModeCase {
        fs::Mode mode;
        unsigned permissions;
    };
    for (ModeCase c :
         {ModeCase{fs::Mode::readWriteCreateTruncate, 0666}, ModeCase{fs::Mode::writeCreateTruncate, 0600}}) {
        // The number is printed in decimal, so 0666 gives mode-438 and 0600 gives mode-384. The
        // names differ, so each file is newly created; opening an existing file would leave its
        // old permissions.
        std::string path = at("mode-" + std::to_string(c.permissions));
        ASSERT_TRUE(fs::open(path, c.mode).has_value());
#ifdef _WIN32
        // Only the read-only attribute follows from a mode, and every mode here leaves it off.
        DWORD attributes = GetFileAttributesA(path.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
#else
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, c.permissions & ~mask) << path;
#endif
    }
}

TEST_F(FileSystem, ReadFileReadsBeyondOneBuffer) {
    std::string content;
    // Running numbers with commas make a lost, doubled or misplaced block visible. The loop stops
    // at the first length of at least 307200 bytes.
    for (int i = 0; content.size() < 300 * 1024; ++i) content += std::to_string(i) + ",";
    writeFile(at("big"), content);
    EXPECT_EQ(contentOf(at("big")), content);
    writeFile(at("empty"), "");
    EXPECT_EQ(contentOf(at("empty")), "");
}

TEST_F(FileSystem, CreateTempMakesNewNamesFromThePattern) {
    std::vector<std::string> names;
    // The same pattern comes twice to show that the names differ, and the third has its star in
    // the middle to show that the text after it is kept.
    for (std::string_view pattern : {"write-*", "write-*", "a*b.tmp"}) {
        base::Result<fs::File> file = fs::createTemp(folder, pattern);
        ASSERT_TRUE(file.has_value()) << file.error().message();
        ASSERT_TRUE(file->write("x", 1).has_value());
        ASSERT_TRUE(file->close().has_value());
        // The path is read after the close, so a closed file must still know its name.
        EXPECT_EQ(fs::parent(file->path()), fs::clean(folder));
        names.push_back(fs::baseName(file->path()));
        EXPECT_EQ(contentOf(file->path()), "x");
#ifndef _WIN32
        struct stat st;
        ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    }
    // An empty string is refused, so a name in which the star was replaced by nothing does not
    // pass.
    auto number = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(names[0].starts_with("write-") && number(std::string_view(names[0]).substr(6))) << names[0];
    EXPECT_TRUE(names[1].starts_with("write-") && number(std::string_view(names[1]).substr(6))) << names[1];
    EXPECT_NE(names[0], names[1]);
    // The name must be "a", digits and "b.tmp", with 1 and 5 characters around the digits, hence
    // size minus 6. The two checks before it guarantee at least 6 characters, so the subtraction
    // cannot wrap.
    EXPECT_TRUE(names[2].starts_with("a") && names[2].ends_with("b.tmp") &&
                number(std::string_view(names[2]).substr(1, names[2].size() - 6)))
        << names[2];
    // A pattern that holds a separator is refused, so the file cannot land outside the folder
    // given.
    EXPECT_FALSE(fs::createTemp(folder, "sub/write-*").has_value());

    base::Result<std::string> first = fs::createTempFolder(folder, "preserved-game-a-");
    base::Result<std::string> second = fs::createTempFolder(folder, "preserved-game-a-");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(fs::baseName(*first).starts_with("preserved-game-a-")) << *first;
    // The prefix "preserved-game-a-" is 17 characters long; what follows must be digits only.
    EXPECT_TRUE(number(fs::baseName(*first).substr(17))) << *first;
    EXPECT_EQ(fs::linkStatus(*first)->kind, fs::Kind::folder);
    base::Result<std::string> missing = fs::createTempFolder(at("absent"), "p-");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::isNotFound(missing.error()));
    // Creating a temporary folder fails under the name "mkdir", while a temporary file fails under
    // "createtemp".
    EXPECT_EQ(missing.error().op(), "mkdir");
}

TEST_F(FileSystem, RenameReplacesAndRemoveTakesFilesAndEmptyFolders) {
    writeFile(at("from"), "new");
    writeFile(at("to"), "old and longer");
    ASSERT_TRUE(fs::rename(at("from"), at("to")).has_value());
    EXPECT_EQ(contentOf(at("to")), "new");
    EXPECT_FALSE(exists(at("from")));

    ASSERT_TRUE(fs::createFolders(fs::join(at("full"), "inner")).has_value());
    base::Status notEmpty = fs::remove(at("full"));
    ASSERT_FALSE(notEmpty.has_value());
    EXPECT_EQ(notEmpty.error().op(), "remove");
    // A folder that is not empty must not look absent: a caller that treats not found as already
    // removed would otherwise carry on with the folder still there.
    EXPECT_FALSE(base::isNotFound(notEmpty.error()));
    expectPathError(notEmpty.error(), "remove", at("full"), notEmpty.error().code());
    EXPECT_TRUE(fs::remove(fs::join(at("full"), "inner")).has_value());
    EXPECT_TRUE(fs::remove(at("full")).has_value());
    EXPECT_TRUE(fs::remove(at("to")).has_value());
    EXPECT_FALSE(exists(at("to")));
    EXPECT_FALSE(exists(at("full")));
}

// The publisher's files appear by name only where no item has that name yet.
TEST_F(FileSystem, RenameNewGivesAFreeNameAndNeverReplaces) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;  // what stands at the target
        bool placed;
    };
    const std::vector<Case> cases = {
        {"a free name", [](const std::string&) {}, true},
        {"a file", [](const std::string& t) { writeFile(t, "the old file"); }, false},
        {"a folder", [](const std::string& t) { ASSERT_TRUE(fs::createFolders(t)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = at(std::string("new-") + c.name);
        // Source and target take the row's name, so no row meets the items of another.
        const std::string to = at(std::string("placed-") + c.name);
        writeFile(from, "the new file");
        c.plant(to);

        const base::Status renamed = fs::renameNew(from, to);

        EXPECT_EQ(renamed.has_value(), c.placed) << (renamed ? "" : renamed.error().message());
        if (c.placed) {
            EXPECT_EQ(contentOf(to), "the new file");
            EXPECT_FALSE(exists(from));
        } else {
            ASSERT_FALSE(renamed);
            EXPECT_TRUE(renamed.error().isPathError());
            // The path is the target alone, unlike the error of rename, which names both.
            EXPECT_EQ(renamed.error().path(), to);
            EXPECT_FALSE(base::isNotFound(renamed.error())) << renamed.error().message();
            // After a refusal the source must still be there whole, so the caller can try another
            // name or clean up.
            EXPECT_EQ(contentOf(from), "the new file");
            // Only the row that planted a file has content to compare; for the folder row its kind
            // is enough to skip this.
            if (fs::status(to)->kind == fs::Kind::regular) {
                EXPECT_EQ(contentOf(to), "the old file");
            }
        }
    }
}

TEST_F(FileSystem, SetAccessGivesTheFileItsPermissions) {
    const std::string path = at("access");
    writeFile(path, "key");
    struct Case {
        fs::Access access;
        unsigned permissions;
    };
    // The order matters: the file is first narrowed to 0600 and then widened to 0644, so the
    // second step shows that permissions can be given back.
    for (const Case c : {Case{fs::Access::ownerOnly, 0600}, Case{fs::Access::everyone, 0644}}) {
        ASSERT_TRUE(fs::setAccess(path, c.access));
#ifdef _WIN32
        // Windows keeps no such modes; the file stays its owner's to read and write.
        const DWORD attributes = GetFileAttributesA(path.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
#else
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // No mask is applied here, unlike for newly created files: chmod sets exactly the bits it
        // is given.
        EXPECT_EQ(st.st_mode & 0777, c.permissions);
#endif
        EXPECT_EQ(contentOf(path), "key");
    }
    const base::Status missing = fs::setAccess(at("missing"), fs::Access::everyone);
#ifndef _WIN32
    ASSERT_FALSE(missing);
    expectPathError(missing.error(), "chmod", at("missing"), ENOENT);
    EXPECT_TRUE(base::isNotFound(missing.error()));
#else
    // On Windows the call succeeds even for a file that does not exist, so success there says
    // nothing about the file.
    EXPECT_TRUE(missing);
#endif
}

TEST_F(FileSystem, ExecutablePathNamesThisTestProgram) {
    base::Result<std::string> self = fs::executablePath();
    ASSERT_TRUE(self.has_value()) << self.error().message();
    // Only the start is compared, which lets a suffix such as .exe pass. The test program's name
    // must keep this prefix.
    EXPECT_TRUE(fs::baseName(*self).starts_with("test_fs")) << *self;
    base::Result<fs::Info> info = fs::status(*self);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->kind, fs::Kind::regular);
    EXPECT_GT(info->size, 0);
}

// One call of the visitor as it was seen. When ok is false there was no Info to take the kind
// from, and kind is then just a filler.
struct Visit {
    std::string path;
    bool ok;
    fs::Kind kind;
};

// The visitor accepts everything, failures included, so the walk itself has to succeed even for a
// root that does not exist; the failure appears as a visit with ok false.
std::vector<Visit> walkAll(const std::string& root) {
    std::vector<Visit> visits;
    base::Status walked = fs::walk(root, [&](const std::string& path, const base::Result<fs::Info>& info) {
        visits.push_back({path, info.has_value(), info ? info->kind : fs::Kind::other});
        return base::Status();
    });
    EXPECT_TRUE(walked.has_value());
    return visits;
}

std::vector<std::string> pathsOf(const std::vector<Visit>& visits) {
    std::vector<std::string> paths;
    for (const Visit& v : visits) paths.push_back(v.path);
    return paths;
}

TEST_F(FileSystem, WalkGoesInByteOrderDepthFirst) {
    // Neither NTFS nor Wine nor ext4 lists names in byte order of their UTF-8 form.
    for (std::string name : {"B", "a", "\xC3\xA4", "Z", "\xC3\xA9"}) writeFile(at(name), name);
    ASSERT_TRUE(fs::createFolders(at("m")).has_value());
    writeFile(fs::join(at("m"), "y"), "");
    writeFile(fs::join(at("m"), "X"), "");
    ASSERT_TRUE(fs::createFolders(fs::join(at("m"), "empty")).has_value());

    std::vector<Visit> visits = walkAll(folder);
    // By first byte the order is B (42 hex), Z (5A), a (61), m (6D) and then the two names that
    // begin with C3, where A4 comes before A9. The content of m follows m directly, and inside it
    // X (58) precedes empty (65) and y (79).
    const std::vector<std::string> expected = {
        folder,
        at("B"),
        at("Z"),
        at("a"),
        at("m"),
        fs::join(at("m"), "X"),
        fs::join(at("m"), "empty"),
        fs::join(at("m"), "y"),
        at("\xC3\xA4"),
        at("\xC3\xA9"),
    };
    EXPECT_EQ(pathsOf(visits), expected);
    ASSERT_EQ(visits.size(), expected.size());
    for (const Visit& v : visits) {
        bool isFolder = v.path == folder || v.path == at("m") || v.path == fs::join(at("m"), "empty");
        EXPECT_TRUE(v.ok) << v.path;
        EXPECT_EQ(v.kind, isFolder ? fs::Kind::folder : fs::Kind::regular) << v.path;
    }
}

TEST_F(FileSystem, WalkReadsEachListingBeforeReportingAndStopsAtTheVisitorsError) {
    for (std::string name : {"a", "b", "c", "d"}) writeFile(at(name), name);
    const base::Error stop("stop here");
    std::vector<std::string> seen;
    base::Status walked = fs::walk(folder, [&](const std::string& path, const base::Result<fs::Info>& info) {
        EXPECT_TRUE(info.has_value()) << path;
        seen.push_back(path);
        // The root is left where it is; renaming it would break the paths of all its items.
        if (path == folder) return base::Status();
        // Moving the item away, and adding a new one, leaves the listing already read alone.
        EXPECT_TRUE(fs::rename(path, path + ".moved").has_value());
        // The name bb sorts between b and c, so a walk that read the folder again after visiting a
        // would report it.
        if (path == at("a")) writeFile(at("bb"), "new");
        // The error is returned at c, so d must not be visited.
        if (path == at("c")) return base::Status(base::fail(stop));
        return base::Status();
    });
    ASSERT_FALSE(walked.has_value());
    // The visitor's own error has to come back, not a new one wrapped around it.
    EXPECT_TRUE(walked.error().sameAs(stop));
    EXPECT_EQ(seen, (std::vector<std::string>{folder, at("a"), at("b"), at("c")}));
}

TEST_F(FileSystem, WalkOfAMissingOrPlainRootReportsOnlyTheRoot) {
    std::vector<Visit> missing = walkAll(at("absent"));
    // The root is reported once with its failure, and nothing follows it.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].path, at("absent"));
    EXPECT_FALSE(missing[0].ok);

    writeFile(at("file"), "x");
    std::vector<Visit> file = walkAll(at("file"));
    ASSERT_EQ(file.size(), 1u);
    EXPECT_TRUE(file[0].ok);
    EXPECT_EQ(file[0].kind, fs::Kind::regular);

    // The failure reaches the caller exactly as the visitor returns it.
    base::Status walked = fs::walk(at("absent"), [](const std::string&, const base::Result<fs::Info>& info) {
        return info ? base::Status() : base::fail(info.error());
    });
    ASSERT_FALSE(walked.has_value());
    expectPathError(walked.error(), "lstat", at("absent"), walked.error().code());
    EXPECT_TRUE(base::isNotFound(walked.error()));
}

#ifdef _WIN32

// A handle that nobody may share, as another program (a scanner, the game) would hold it.
class Exclusive {
public:
    explicit Exclusive(const std::string& path)
        : handle_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {}
    ~Exclusive() { release(); }
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
    void release() {
        // The member is set to the invalid value as the handle is closed, so release can be called
        // early and the destructor then does nothing.
        if (held()) CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }

private:
    HANDLE handle_;
};

TEST_F(FileSystem, SharingViolationAndAccessDeniedCarryTheSystemsMessage) {
    writeFile(at("held"), "held");
    writeFile(at("other"), "other");
    Exclusive held(at("held"));
    // Fatal, because without the exclusive handle the refusals expected below would not occur.
    ASSERT_TRUE(held.held());

    base::Result<fs::File> opened = fs::open(at("held"), fs::Mode::readOnly);
    ASSERT_FALSE(opened.has_value());
    expectPathError(opened.error(), "open", at("held"), ERROR_SHARING_VIOLATION);

    base::Status moved = fs::rename(at("held"), at("elsewhere"));
    ASSERT_FALSE(moved.has_value());
    // A failed rename reports both names in its path, old first, joined by a space.
    expectPathError(moved.error(), "rename", at("held") + " " + at("elsewhere"), ERROR_SHARING_VIOLATION);

    base::Status replaced = fs::rename(at("other"), at("held"));
    ASSERT_FALSE(replaced.has_value());
    // Here the held file is the target, and Windows answers with access denied instead of a
    // sharing violation.
    expectPathError(replaced.error(), "rename", at("other") + " " + at("held"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(contentOf(at("other")), "other");
}

TEST_F(FileSystem, RenameWaitsForABriefHolderToLetGo) {
    writeFile(at("scanned"), "content");
    Exclusive scanner(at("scanned"));
    ASSERT_TRUE(scanner.held());
    // The handle is let go only after 100 ms, so the rename below normally meets the sharing
    // violation first and succeeds only if it keeps trying for longer than that.
    std::thread letGo([&] {
        Sleep(100);
        scanner.release();
    });
    base::Status moved = fs::rename(at("scanned"), at("moved"));
    // The join must come before the fatal assertion: an early return would destroy a joinable
    // thread, which ends the program.
    letGo.join();
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(contentOf(at("moved")), "content");
}

#else

// Root passes every permission check, so the refusal is shown in a child without privileges.
void asUnprivileged(const std::function<bool()>& check) {
    // In this style the child runs the test program anew and reaches the statement by repeating
    // the test up to it, so the setup before the call is carried out in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::geteuid() == 0) {
                // The groups go first and the user last, since a process that has given up root
                // may no longer change its groups.
                bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
                // Code 2 tells a child that could not drop its privileges from one whose check
                // failed, which ends with 1. _Exit runs no destructors or exit handlers.
                if (!dropped) std::_Exit(2);
            }
            std::_Exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FileSystem, AccessDeniedCarriesTheSystemsMessage) {
    // Where the unprivileged child can reach the files, wherever the build tree lies.
    const testsupport::ReachableScratch reachable("fs");
    // This must come before the first use of at, which builds each path from the folder as it
    // stands at the call.
    folder = reachable.path();
    std::string secret = at("secret");
    writeFile(secret, "secret");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    std::string closed = at("closed");
    ASSERT_TRUE(fs::createFolders(fs::join(closed, "inside")).has_value());
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    asUnprivileged([&] {
        base::Result<fs::File> opened = fs::open(secret, fs::Mode::readOnly);
        bool refused = !opened && opened.error().code() == EACCES && opened.error().op() == "open" &&
                       opened.error().message() == "open " + secret + ": " + systemText(EACCES);
        // The child answers only through its exit code, so the reason goes to stderr, which the
        // death test prints when the code is not the expected one.
        if (!refused) fprintf(stderr, "open: %s\n", opened ? "opened" : opened.error().message().c_str());
        // A folder that cannot be listed reaches the visitor as that failure, and the walk goes on.
        std::vector<std::string> failed;
        base::Status walked =
            fs::walk(folder, [&](const std::string& path, const base::Result<fs::Info>& info) {
                if (!info && info.error().code() == EACCES) failed.push_back(path);
                return base::Status();
            });
        // There must be exactly one refusal, for the closed folder itself, and the walk as a whole
        // must still succeed. The folder inside it cannot be reached and adds no entry.
        bool listed = walked.has_value() && failed == std::vector<std::string>{closed};
        if (!listed) fprintf(stderr, "walk reported %zu failures\n", failed.size());
        return refused && listed;
    });
}

TEST_F(FileSystem, LinksAreReportedAndNeverFollowed) {
    std::string real = at("real");
    ASSERT_TRUE(fs::createFolders(fs::join(real, "inner")).has_value());
    writeFile(fs::join(real, "file"), "x");
    ASSERT_EQ(::symlink(real.c_str(), at("link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(fs::join(real, "file").c_str(), at("link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    // A pipe is neither file, folder nor link. Opening one to read can block until a writer comes,
    // so the walk must get its kind without opening it.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

    EXPECT_EQ(fs::linkStatus(at("link-to-folder"))->kind, fs::Kind::link);
    EXPECT_EQ(fs::status(at("link-to-folder"))->kind, fs::Kind::folder);
    EXPECT_EQ(fs::linkStatus(at("link-to-file"))->kind, fs::Kind::link);
    EXPECT_EQ(fs::status(at("link-to-file"))->kind, fs::Kind::regular);
    EXPECT_EQ(fs::status(at("link-to-file"))->size, 1);
    // status follows the link and reports its absent target, although the link itself is there and
    // the walk below lists it.
    EXPECT_TRUE(base::isNotFound(fs::status(at("dangling")).error()));
    EXPECT_EQ(fs::linkStatus(at("pipe"))->kind, fs::Kind::other);

    std::vector<Visit> visits = walkAll(folder);
    // The items of real appear once, under real, and not a second time under link-to-folder, which
    // shows that the walk does not go through links.
    const std::vector<std::string> expected = {
        folder,     at("dangling"), at("link-to-file"),     at("link-to-folder"),
        at("pipe"), real,           fs::join(real, "file"), fs::join(real, "inner")};
    EXPECT_EQ(pathsOf(visits), expected);
    for (const Visit& v : visits) {
        if (v.path.find("link") != std::string::npos || v.path == at("dangling")) {
            EXPECT_EQ(v.kind, fs::Kind::link) << v.path;
        }
    }

    // A root that is itself a link is reported as the link alone.
    std::vector<Visit> linked = walkAll(at("link-to-folder"));
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].kind, fs::Kind::link);

    // Removing a link removes the link, not what it points to.
    ASSERT_TRUE(fs::remove(at("link-to-folder")).has_value());
    // The target must still be a folder once the link is gone.
    EXPECT_EQ(fs::linkStatus(real)->kind, fs::Kind::folder);
    EXPECT_FALSE(exists(at("link-to-folder")));
}

#endif

}  // namespace
