// Slot inspection against real folders: the decision table, the refusals, and where moved files go.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "update/installer.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = platform::fs;
using Keys = std::unordered_set<std::string>;

// A release path ('/' between components) in the platform's form.
std::string native(std::string path) {
    // The path arrives by value, so the caller's string stays as it was. Where the platform's
    // separator is already '/', the result equals the input.
    for (char& c : path) {
        if (c == '/') c = fs::separator;
    }
    return path;
}

// Creates missing parent folders and replaces a file that already exists. The assertions leave
// only this function, not the test that called it: after a failure the test is marked failed but
// runs on. close is checked as well, because a write error can surface as late as that.
void put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(fs::createFolders(fs::parent(path)));
    auto file = fs::open(path, fs::Mode::writeCreateTruncate);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write(content.data(), content.size()));
    ASSERT_TRUE(file->close());
}

// Everything below `root`: relative path (platform separators) to content, "<folder>" or "<link>".
using Tree = std::map<std::string, std::string>;
// A snapshot that tests compare as a whole, so an entry too many, one missing and changed content
// all show up in one comparison. The map sorts by path, which makes the order of the walk
// irrelevant to the result.
Tree treeOf(const std::string& root) {
    Tree tree;
    auto walked = fs::walk(root, [&](const std::string& path, const base::Result<fs::Info>& info) {
        if (!info) return base::Status(base::fail(info.error()));
        // The root is left out so that an empty folder gives an empty tree and every key is a path
        // below the root.
        if (path == root) return base::Status();
        auto relative = fs::relative(root, path);
        if (!relative) return base::Status(base::fail(relative.error()));
        if (info->kind == fs::Kind::folder) {
            tree[*relative] = "<folder>";
        } else if (info->kind == fs::Kind::regular) {
            auto bytes = fs::readFile(path);
            // An unreadable file keeps its place in the tree under a marker, so a comparison
            // against real content fails instead of the entry going missing.
            tree[*relative] = bytes ? *bytes : "<unreadable>";
        } else {
            // Whatever is neither folder nor regular file ends here, named pipes included. Such an
            // entry is never opened: reading a pipe without a writer would block the test.
            tree[*relative] = "<link>";
        }
        return base::Status();
    });
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form.
    // The part of the tree gathered so far is still returned.
    EXPECT_TRUE(walked) << walked.error().message();
    return tree;
}

// Each listed file gets the same placeholder hash and a size of 0, whatever is on disk. Files with
// content such as "exe" still count as listed in these tests, so inspection here goes by path and
// not by size.
update::release recordOf(const std::vector<std::string>& paths) {
    update::release r;
    r.Product = "vor-kalimet-windows-x64";
    r.Build = 1;
    r.Protocol = 1;
    r.MinimumLauncher = 1;
    for (const std::string& p : paths) r.Files.push_back({p, std::string(64, '0'), 0});
    return r;
}

class InspectTest : public ::testing::Test {
protected:
    // Must stay declared before slot, whose initializer joins onto it; members are initialized in
    // order of declaration. The slot lies inside the data folder, so preserved folders turn up
    // beside it and a treeOf(data) sees both.
    std::string data = testsupport::scratchFolder("inspect");
    std::string slot = fs::join(data, "game-a");

    void SetUp() override { ASSERT_TRUE(fs::createFolders(slot)); }

    std::string inSlot(const std::string& path) const { return fs::join(slot, native(path)); }

    // The preserved folders in the data folder, by name.
    std::vector<std::string> preserved() const {
        // The walk covers the whole data folder, the slot included; a name that contains a
        // separator lies deeper and is skipped. The names come out sorted, because the tree is a
        // sorted map.
        std::vector<std::string> names;
        for (const auto& [relative, what] : treeOf(data)) {
            if (relative.find(fs::separator) == std::string::npos && relative.starts_with("preserved-"))
                names.push_back(relative);
        }
        return names;
    }
};

// ---- the decision table ----

enum class Outcome { left, removed, moved, noRecord };

// One row of the table: the arguments to build for inspect and what should become of the single
// file in the slot. With hasRecord false a null record is passed and listed has no effect.
struct DecisionCase {
    const char* name;
    bool hasRecord;
    bool listed;               // the record lists the file (in another letter case, unless exactCase)
    std::optional<Keys> keep;  // none: no keep set
    Outcome expected;
    bool exactCase = false;
};

TEST_F(InspectTest, EachFileFollowsTheDecisionTable) {
    // Keep sets hold keys, not paths: lower case with '/' between components. The file
    // Sub/Thing.Dat is therefore looked up as sub/thing.dat.
    const Keys keepsIt{"sub/thing.dat", "vor kalimet.exe"};
    const Keys dropsIt{"vor kalimet.exe"};
    const std::vector<DecisionCase> cases = {
        {"listed, no keep set", true, true, std::nullopt, Outcome::left},
        {"listed and kept", true, true, keepsIt, Outcome::left},
        {"listed, not kept", true, true, dropsIt, Outcome::removed, true},
        // Removed only where the listed spelling reaches this very file; where the file system
        // tells case apart, it is a file of its own that no record lists (see below).
        {"listed in another case, not kept", true, true, dropsIt, Outcome::removed},
        {"unlisted, no keep set", true, false, std::nullopt, Outcome::moved},
        {"unlisted though in the keep set", true, false, keepsIt, Outcome::moved},
        {"unlisted, not kept", true, false, dropsIt, Outcome::moved},
        {"no record", false, false, std::nullopt, Outcome::noRecord},
        {"no record, in the keep set", false, false, keepsIt, Outcome::noRecord},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DecisionCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each row gets a data folder of its own, so a preserved folder made by one row cannot be
        // counted in the next.
        const std::string caseData = fs::join(data, "case" + std::to_string(i));
        const std::string caseSlot = fs::join(caseData, "game-a");
        const std::string file = fs::join(caseSlot, native("Sub/Thing.Dat"));
        put(file, "content");

        const std::string listedAs = c.exactCase ? "Sub/Thing.Dat" : "sub/thing.DAT";
        // The record of an unlisted row still names another file, so those rows test a record that
        // lacks this file, not an empty record.
        const update::release record =
            recordOf(c.listed ? std::vector<std::string>{"Vor Kalimet.exe", listedAs}
                              : std::vector<std::string>{"Vor Kalimet.exe"});
        // Asks the file system itself whether the listed spelling reaches the file just written.
        // This has to happen before inspect, which may take the file away. With exactCase the
        // spelling is the file's own, so the answer is true everywhere.
        const bool foldsCase = testsupport::exists(fs::join(caseSlot, native(listedAs)));
        // Only the removed rows depend on case folding. For the row listed as sub/thing.DAT, a
        // file system that tells case apart finds nothing under that name, and the expectation
        // turns from removed to moved. The exactCase row stays removed on both kinds.
        const Outcome expected = c.expected == Outcome::removed && !foldsCase ? Outcome::moved : c.expected;
        // A null pointer stands for no record or no keep set, which is different from an empty
        // one.
        auto inspected =
            update::inspect(caseSlot, c.hasRecord ? &record : nullptr, c.keep ? &*c.keep : nullptr);

        const Tree slotAfter = treeOf(caseSlot);
        EXPECT_EQ(slotAfter.at("Sub"), "<folder>") << "folders stay";
        const Tree dataAfter = treeOf(caseData);
        std::vector<std::string> preservedFolders;
        for (const auto& [relative, what] : dataAfter) {
            // Anything beside the slot is collected, whatever its name, so a stray file or folder
            // left in the data folder fails the row too.
            if (relative.find(fs::separator) == std::string::npos && relative != "game-a")
                preservedFolders.push_back(relative);
        }
        switch (expected) {
            case Outcome::left:
                EXPECT_TRUE(inspected) << inspected.error().message();
                EXPECT_EQ(slotAfter.count(native("Sub/Thing.Dat")), 1u);
                EXPECT_TRUE(preservedFolders.empty());
                break;
            case Outcome::removed:
                EXPECT_TRUE(inspected) << inspected.error().message();
                EXPECT_EQ(slotAfter.count(native("Sub/Thing.Dat")), 0u);
                EXPECT_TRUE(preservedFolders.empty()) << "a dropped listed file is removed, not moved";
                break;
            case Outcome::moved:
                EXPECT_TRUE(inspected) << inspected.error().message();
                EXPECT_EQ(slotAfter.count(native("Sub/Thing.Dat")), 0u);
                // Fatal, because the next lines index the first element. It ends the whole test,
                // so the remaining rows do not run.
                ASSERT_EQ(preservedFolders.size(), 1u);
                EXPECT_TRUE(preservedFolders[0].starts_with("preserved-game-a-")) << preservedFolders[0];
                // The moved file keeps its relative path and its letter case below the preserved
                // folder.
                EXPECT_EQ(dataAfter.at(fs::join(preservedFolders[0], native("Sub/Thing.Dat"))), "content");
                break;
            case Outcome::noRecord:
                ASSERT_FALSE(inspected);
                // The message carries the full path of the file, whereas the refusals of links
                // further down give a path relative to the slot.
                EXPECT_EQ(inspected.error().message(), "folder has no signed installation record: " + file);
                EXPECT_EQ(slotAfter.at(native("Sub/Thing.Dat")), "content");
                EXPECT_TRUE(preservedFolders.empty());
                break;
        }
    }
}

// ---- walk failures and empty slots ----

TEST_F(InspectTest, MissingFolderIsTheWalksNotFoundAndCreatesNothing) {
    const update::release record = recordOf({"Vor Kalimet.exe"});
    const Tree before = treeOf(data);
    // The cast gives both list elements one type; a bare nullptr beside &record would leave the
    // loop's list without a deducible type. With the null record the error must still be
    // not-found: the missing folder is reported, not the missing record.
    for (const update::release* r : {&record, static_cast<const update::release*>(nullptr)}) {
        auto inspected = update::inspect(fs::join(data, "game-b"), r, nullptr);
        ASSERT_FALSE(inspected);
        EXPECT_TRUE(base::isNotFound(inspected.error())) << inspected.error().message();
    }
    EXPECT_EQ(treeOf(data), before);
}

TEST_F(InspectTest, EmptyFoldersPassWithOrWithoutARecord) {
    ASSERT_TRUE(fs::createFolders(inSlot("maps/deep")));
    ASSERT_TRUE(fs::createFolders(inSlot("saves")));
    const Tree before = treeOf(data);
    const update::release record = recordOf({"Vor Kalimet.exe"});
    const Keys keep{"vor kalimet.exe"};
    // Only a file calls for a record. A slot that holds nothing but folders passes even with a
    // null one.
    for (const update::release* r : {&record, static_cast<const update::release*>(nullptr)}) {
        EXPECT_TRUE(update::inspect(slot, r, nullptr));
        EXPECT_TRUE(update::inspect(slot, r, &keep));
    }
    EXPECT_EQ(treeOf(data), before) << "no preserved folder, no folder removed";
}

// ---- keys: letter case and separators ----

TEST_F(InspectTest, ListedPathsAccountForFilesThatDifferInCaseOrSeparator) {
    put(inSlot("vor kalimet.EXE"), "exe");
    put(inSlot("DATA/levels.PAK"), "levels");
    // The literal is split after \x9c because a hex escape takes in every hex digit that follows,
    // and the B and E of BEL are hex digits. The name also shows that letter case is folded beyond
    // ASCII: Ä on disk matches ä in the record.
    put(inSlot("\xc3\x84rger/\xc3\x9c"
               "BEL.txt"),
        "umlaut");  // "Ärger/ÜBEL.txt"
#ifndef _WIN32
    // On Linux a '\' is part of a name; its key still reads it as a separator.
    put(inSlot("Maps\\Town.map"), "town");
#endif
    const Tree before = treeOf(data);
    const update::release record = recordOf({"Vor Kalimet.exe", "Data/Levels.pak",
                                             "\xc3\xa4rger/\xc3\xbc"
                                             "bel.TXT",
                                             "maps/town.map"});
    // The record above keeps its own spellings, while this set must already be in key form. All
    // four entries are here, so a file whose key came out wrong would be moved or removed and
    // change the tree.
    const Keys keep{"vor kalimet.exe", "data/levels.pak",
                    "\xc3\xa4rger/\xc3\xbc"
                    "bel.txt",
                    "maps/town.map"};

    ASSERT_TRUE(update::inspect(slot, &record, nullptr));
    EXPECT_EQ(treeOf(data), before);
    ASSERT_TRUE(update::inspect(slot, &record, &keep));
    EXPECT_EQ(treeOf(data), before);
}

// ---- moves into the preserved folder ----

TEST_F(InspectTest, UnlistedFilesOfOneCallLandInOnePreservedFolder) {
    put(inSlot("Vor Kalimet.exe"), "exe");
    put(inSlot("Mods/Deep/Extra.DAT"), "extra");
    put(inSlot("Mods/Deep/Other.dat"), "other");
    put(inSlot("readme.TXT"), "readme");
    // mods/keep.dat is listed but not on disk, and inspect still succeeds: a listed file that is
    // absent is no error. Listing one file under mods does not cover its neighbours, so both files
    // in Mods/Deep are moved.
    const update::release record = recordOf({"Vor Kalimet.exe", "mods/keep.dat"});

    ASSERT_TRUE(update::inspect(slot, &record, nullptr));
    const std::vector<std::string> first = preserved();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with("preserved-game-a-")) << first[0];
    // Something has to follow the prefix; that part tells the folders of separate calls apart.
    EXPECT_GT(first[0].size(), std::string("preserved-game-a-").size());
    const Tree movedTree = treeOf(fs::join(data, first[0]));
    EXPECT_EQ(movedTree, (Tree{{"Mods", "<folder>"},
                               {native("Mods/Deep"), "<folder>"},
                               {native("Mods/Deep/Extra.DAT"), "extra"},
                               {native("Mods/Deep/Other.dat"), "other"},
                               {"readme.TXT", "readme"}}));
    EXPECT_EQ(treeOf(slot),
              (Tree{{"Mods", "<folder>"}, {native("Mods/Deep"), "<folder>"}, {"Vor Kalimet.exe", "exe"}}))
        << "emptied folders stay in the slot";

    // Nothing to move: no new folder. Something to move: a new one, the first left as it was.
    ASSERT_TRUE(update::inspect(slot, &record, nullptr));
    EXPECT_EQ(preserved(), first);
    put(inSlot("Mods/late.bin"), "late");
    ASSERT_TRUE(update::inspect(slot, &record, nullptr));
    const std::vector<std::string> second = preserved();
    ASSERT_EQ(second.size(), 2u);
    // The names are sorted, and the new one may sort before or after the first, so it is found by
    // comparison and not by position.
    const std::string added = second[0] == first[0] ? second[1] : second[0];
    EXPECT_TRUE(added.starts_with("preserved-game-a-")) << added;
    EXPECT_EQ(treeOf(fs::join(data, added)), (Tree{{"Mods", "<folder>"}, {native("Mods/late.bin"), "late"}}));
    EXPECT_EQ(treeOf(fs::join(data, first[0])), movedTree);
}

TEST_F(InspectTest, AKeepSetRemovesDroppedFilesAndMovesUnlistedOnes) {
    put(inSlot("Vor Kalimet.exe"), "exe");
    put(inSlot("old/level1.pak"), "old level");
    put(inSlot("stray.txt"), "stray");
    const update::release record = recordOf({"Vor Kalimet.exe", "old/level1.pak"});
    // new/level2.pak is neither listed nor on disk, and a keep entry without a file does no harm.
    // old/level1.pak is listed but not kept and is deleted; stray.txt is not listed and is moved,
    // so nothing the record does not know is deleted.
    const Keys keep{"vor kalimet.exe", "new/level2.pak"};

    ASSERT_TRUE(update::inspect(slot, &record, &keep));
    EXPECT_EQ(treeOf(slot), (Tree{{"Vor Kalimet.exe", "exe"}, {"old", "<folder>"}}));
    const std::vector<std::string> moved = preserved();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(treeOf(fs::join(data, moved[0])), (Tree{{"stray.txt", "stray"}}));
}

// ---- no record ----

TEST_F(InspectTest, WithoutARecordTheFirstFileInByteOrderIsNamedAndNothingMoves) {
    // Byte order puts "B.txt" before the folder "b"; an order that ignores case would not.
    put(inSlot("b/c.txt"), "c");
    // 'B' is byte 66 and 'b' is 98, so B.txt comes first. With case ignored, the folder name b
    // would be a prefix of b.txt and come first, and the error would name b/c.txt.
    put(inSlot("B.txt"), "B");
    put(inSlot("d.txt"), "d");
    const Tree before = treeOf(data);
    auto inspected = update::inspect(slot, nullptr, nullptr);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().message(), "folder has no signed installation record: " + inSlot("B.txt"));
    EXPECT_EQ(treeOf(data), before);
}

// ---- refusals ----

TEST_F(InspectTest, ASlotFolderThatIsAFileIsRefused) {
    const std::string slotB = fs::join(data, "game-b");
    put(slotB, "not a folder");
    const update::release record = recordOf({"Vor Kalimet.exe"});
    // The dot in the expected message is the slot's path relative to itself. The message is the
    // same without a record, so the kind of the slot is judged before the record is asked for.
    for (const update::release* r : {&record, static_cast<const update::release*>(nullptr)}) {
        auto inspected = update::inspect(slotB, r, nullptr);
        ASSERT_FALSE(inspected);
        EXPECT_EQ(inspected.error().message(), "unsupported link or special file in game-b: .");
    }
    EXPECT_EQ(treeOf(data).at("game-b"), "not a folder");
}

#ifndef _WIN32
// make is a plain function pointer, which the lambdas below can fill because they capture nothing.
// It gets the slot and a folder beside it that link targets live in.
struct RefusalCase {
    const char* name;
    std::string made;  // the item's relative path, as the error names it
    void (*make)(const std::string& slot, const std::string& outside);
};

TEST_F(InspectTest, LinksAndSpecialFilesInsideTheSlotAreRefusedEvenWhenListed) {
    const std::vector<RefusalCase> cases = {
        {"link to a file", "link.dat",
         [](const std::string& s, const std::string& o) {
             ASSERT_EQ(::symlink((o + "/target.dat").c_str(), (s + "/link.dat").c_str()), 0);
         }},
        {"link to a folder", "maps",
         [](const std::string& s, const std::string& o) {
             ASSERT_EQ(::symlink(o.c_str(), (s + "/maps").c_str()), 0);
         }},
        {"dangling link, nested", "sub/gone.dat",
         [](const std::string& s, const std::string& o) {
             ASSERT_EQ(::mkdir((s + "/sub").c_str(), 0755), 0);
             // The target does not exist, so the item can only be recognised by looking at the
             // link itself and not at what it points to.
             ASSERT_EQ(::symlink((o + "/nothing").c_str(), (s + "/sub/gone.dat").c_str()), 0);
         }},
        {"named pipe", "pipe",
         [](const std::string& s, const std::string&) {
             ASSERT_EQ(::mkfifo((s + "/pipe").c_str(), 0644), 0);
         }},
        {"reserved device name", "AUX",
         [](const std::string& s, const std::string&) { put(s + "/AUX", "device"); }},
        {"nested reserved device name", "sub/con",
         [](const std::string& s, const std::string&) { put(s + "/sub/con", "device"); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RefusalCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string caseData = fs::join(data, "case" + std::to_string(i));
        const std::string caseSlot = fs::join(caseData, "game-a");
        const std::string outside = fs::join(caseData, "outside");
        // Lies outside the slot but is reachable through the links; the check after inspect shows
        // that nothing was moved or deleted through them.
        put(fs::join(outside, "target.dat"), "target");
        put(fs::join(caseSlot, "Vor Kalimet.exe"), "exe");
        put(fs::join(caseSlot, "stray.txt"), "stray");  // walked before or after the refused item
        // Has to come after the files above, which create the slot folder the item is made in, and
        // before the snapshot, so that the item is part of it.
        c.make(caseSlot, outside);
        const Tree before = treeOf(caseData);

        // The item is listed, so a refusal cannot come from its being unknown to the record. AUX
        // and sub/con are ordinary regular files here and are refused for their names alone, in
        // either letter case.
        const update::release record = recordOf({"Vor Kalimet.exe", c.made});
        auto inspected = update::inspect(caseSlot, &record, nullptr);
        ASSERT_FALSE(inspected);
        EXPECT_EQ(inspected.error().message(), "unsupported link or special file in game-a: " + c.made);
        EXPECT_EQ(treeOf(fs::join(caseData, "outside")), (Tree{{"target.dat", "target"}}));
        const Tree after = treeOf(caseData);
        EXPECT_EQ(after.count(fs::join("game-a", c.made)), 1u);
        // Follows the walk's byte order. sub/gone.dat and sub/con sort after stray.txt ('u' after
        // 't'), so the stray has already been moved when the refusal comes, and it is not moved
        // back. AUX, link.dat, maps and pipe sort before it, and the tree stays untouched.
        if (c.made > "stray.txt") {
            EXPECT_EQ(after.count(native("game-a/stray.txt")), 0u) << "moved before the refusal";
        } else {
            EXPECT_EQ(after, before) << "refused before anything was moved";
        }
    }
}

TEST_F(InspectTest, ASlotFolderThatIsALinkIsRefused) {
    const std::string real = fs::join(data, "real");
    put(fs::join(real, "Vor Kalimet.exe"), "exe");
    // Unlisted on purpose: if inspect followed the link, this file would be moved out of the real
    // folder.
    put(fs::join(real, "stray.txt"), "stray");
    const std::string slotB = fs::join(data, "game-b");
    ASSERT_EQ(::symlink(real.c_str(), slotB.c_str()), 0);
    const update::release record = recordOf({"Vor Kalimet.exe"});
    auto inspected = update::inspect(slotB, &record, nullptr);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().message(), "unsupported link or special file in game-b: .");
    EXPECT_EQ(treeOf(real), (Tree{{"Vor Kalimet.exe", "exe"}, {"stray.txt", "stray"}}));
    EXPECT_TRUE(preserved().empty());
}
#else
// Bears the same name as the test in the other branch, so a Windows run reports it as skipped
// instead of not having it at all. The skip covers the pipe and device name cases as well.
TEST_F(InspectTest, LinksAndSpecialFilesInsideTheSlotAreRefusedEvenWhenListed) {
    GTEST_SKIP() << "Wine makes no symbolic links or junctions (CreateSymbolicLinkW creates nothing); "
                    "the refusal of links is shown on Linux";
}
TEST_F(InspectTest, ASlotFolderThatIsALinkIsRefused) {
    GTEST_SKIP() << "Wine makes no symbolic links or junctions (CreateSymbolicLinkW creates nothing); "
                    "the refusal of a linked slot folder is shown on Linux";
}
#endif

}  // namespace
