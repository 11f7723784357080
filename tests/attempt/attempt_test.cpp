// The update attempt end to end: data folders made at test time, releases signed at test time,
// a download server that serves them, and the real engine in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "tests/support/scripted_server.h"
#include "update/installer.h"

namespace {

namespace fs = platform::fs;
using testsupport::GameFile;
using testsupport::Progress;
using testsupport::Published;
using testsupport::Reply;

using testsupport::sorted;
using testsupport::withFile;

using testsupport::without;

// The sum of the content sizes is the total that the expected progress reports carry.
std::int64_t totalOf(const std::vector<GameFile>& files) {
    std::int64_t total = 0;
    for (const GameFile& f : files) total += static_cast<std::int64_t>(f.content.size());
    return total;
}

// Gives one hash per file in list order, repeats included. Tests that fill several files at once
// sort both sides before comparing.
std::vector<std::string> shasOf(const std::vector<GameFile>& files) {
    std::vector<std::string> shas;
    for (const GameFile& f : files) shas.push_back(testsupport::shaOf(f.content));
    return shas;
}

const std::string pakPath = "data/levels/first.pak";

// GoogleTest builds a new fixture for each test, so the folder, server, log and first release
// below are not shared between tests. The engine is built from `root` and `log` at each call of
// online() or offline(), which lets a test switch to another root halfway.
class Attempt : public ::testing::Test {
protected:
    update::installer online() const { return testsupport::makeInstaller(root, server.baseURL(), log); }
    // The fill of one file after the other, whose reports and requests have one order.
    update::installer oneAtATime() const {
        update::installer engine = online();
        engine.inFlight = 1;
        return engine;
    }
    update::installer offline() const {
        return testsupport::makeInstaller(root, testsupport::offlineBaseURL(), log);
    }

    std::string slot(char letter) const { return update::paths::slotFolder(root, letter); }
    std::string exe(char letter) const { return update::paths::gameExecutable(slot(letter)); }

    // The pointer file holds the bare letter with no line end; "a\n" would be refused as an
    // invalid slot. Installing a second slot this way moves the pointer to it.
    void install(char letter, const Published& release) {
        testsupport::writeSlot(root, letter, release);
        testsupport::writeAt(root, "active", std::string(1, letter));
    }

    // The pointer names `letter`, its record is `release`, and every listed file verifies.
    void expectInstalled(char letter, const Published& release) {
        EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), std::string(1, letter));
        EXPECT_EQ(testsupport::contentOf(update::paths::record(root, letter)), release.record);
        for (const GameFile& f : release.files) {
            EXPECT_EQ(testsupport::contentOf(testsupport::at(slot(letter), f.path)), f.content) << f.path;
        }
    }

    // Finds leftover partial downloads anywhere under the root. The length test leaves out an
    // entry named just ".part".
    std::vector<std::string> partials() const {
        std::vector<std::string> found;
        for (const auto& [key, item] : testsupport::snapshot(root)) {
            if (key.size() > 5 && key.ends_with(".part")) found.push_back(key);
        }
        return found;
    }

    std::vector<Progress> verifyingReports(const Published& release) const {
        std::vector<Progress> reports;
        const std::int64_t total = totalOf(release.files);
        std::int64_t done = 0;
        for (const GameFile& f : release.files) {
            // `done` counts the bytes before this file, so the first report is at zero and none
            // reaches the total unless empty files come last. Sizes 10, 0 and 5 give 0, 10 and 10
            // of 15.
            reports.push_back({"Verifying game", done, total});
            done += static_cast<std::int64_t>(f.content.size());
        }
        return reports;
    }

    std::string root = testsupport::scratchFolder("attempt");
    testsupport::DownloadServer server;
    testsupport::ReportLog log;
    Published first = testsupport::publish(testsupport::sampleGame(), 1);
};

TEST_F(Attempt, FreshInstallGoesToSlotA) {
    server.offer(first);

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('a'));
    expectInstalled('a', first);
    // With no pointer the target is slot a, and neither the folder nor the record of slot b may
    // come into being.
    EXPECT_FALSE(testsupport::exists(slot('b')));
    EXPECT_FALSE(testsupport::exists(update::paths::record(root, 'b')));
    EXPECT_TRUE(partials().empty());
    // Downloads may run side by side here, so the order of the requests is not fixed and only the
    // sorted lists can be compared.
    EXPECT_EQ(sorted(server.objectRequests()), sorted(shasOf(first.files)));
    EXPECT_EQ(server.indexRequests(), 1);
}

// Every row of the progress table, in order, for a small update: verification of each file,
// copies of the unchanged ones, downloads of the changed and the new. An empty object arrives in
// no block and so makes no report.
TEST_F(Attempt, ReportsTheExactSequenceOfAnUpdate) {
    // Release 1 is active in slot a; release 2 changes one file and adds another, so the fill of
    // slot b mixes copies with downloads.
    install('a', first);
    std::vector<GameFile> files = withFile(first.files, pakPath, "level one, second edition");
    files = withFile(files, "data/new.txt", "new");
    const Published second = testsupport::publish(files, 2);
    server.offer(second);

    // The exact comparison below needs one file in flight, or the reports of several files could
    // interleave.
    ASSERT_TRUE(oneAtATime().run());

    const std::int64_t total = totalOf(second.files);
    std::vector<Progress> expected{{"Checking for updates", 0, 0}};
    // The verification runs over the files of the new release, not the installed one, so both the
    // sequence and the total come from `second`.
    for (const Progress& p : verifyingReports(second)) expected.push_back(p);
    std::int64_t done = 0;
    for (const GameFile& f : second.files) {
        // A file counts as unchanged only when path and content both agree with an installed file.
        const bool unchanged = std::ranges::any_of(
            first.files, [&](const GameFile& old) { return old.path == f.path && old.content == f.content; });
        const std::int64_t size = static_cast<std::int64_t>(f.content.size());
        if (unchanged) {
            // A copy is reported before it starts and a download once its bytes have arrived. With
            // 10 bytes done and a 5-byte file next, a copy reports 10 and a download 15. An
            // unchanged empty file still gets its "Installing" report.
            expected.push_back({"Installing", done, total});
        } else if (size > 0) {
            expected.push_back({"Downloading", done + size, total});
        }
        done += size;
    }
    EXPECT_EQ(log.reports(), expected);
    expectInstalled('b', second);
}

TEST_F(Attempt, FreshInstallReportsOneDownloadPerNonEmptyFile) {
    server.offer(first);

    ASSERT_TRUE(oneAtATime().run());

    const std::int64_t total = totalOf(first.files);
    // There is no active slot to verify on a first install, so the downloads follow the check
    // directly.
    std::vector<Progress> expected{{"Checking for updates", 0, 0}};
    std::int64_t done = 0;
    for (const GameFile& f : first.files) {
        done += static_cast<std::int64_t>(f.content.size());
        // `done` is raised before the report, so the last non-empty file reports the full total.
        if (!f.content.empty()) expected.push_back({"Downloading", done, total});
    }
    EXPECT_EQ(log.reports(), expected);
}

struct NoInstallationCase {
    const char* name;
    // GoogleTest finds this function by argument-dependent lookup and prints the case name in
    // place of the raw bytes of the struct.
    friend void PrintTo(const NoInstallationCase& c, std::ostream* out) { *out << c.name; }
    bool cutOffInstallPresent;  // a.vk and a partly filled game-a, but no pointer
    bool serverAnswers503;      // else nothing listens
};

class NoInstallationOffline : public Attempt, public ::testing::WithParamInterface<NoInstallationCase> {};

TEST_P(NoInstallationOffline, NeedsTheInternetAndWritesNothing) {
    const NoInstallationCase& c = GetParam();
    // A record and one file without a pointer do not make an installation, so this start must end
    // like that of an empty folder.
    if (c.cutOffInstallPresent) {
        testsupport::writeAt(root, "a.vk", first.record);
        testsupport::writeAt(slot('a'), first.files[0].path, first.files[0].content);
    }
    testsupport::ageTree(root);
    // The snapshot follows ageTree(), so that whatever the ageing alters belongs to the state
    // before the run.
    const testsupport::Tree before = testsupport::snapshot(root);
    // This matters only to the case that uses online(); offline() goes to an address of its own.
    server.failIndex(Reply::status("HTTP/1.1 503 Service Unavailable", "down"));
    const update::installer engine = c.serverAnswers503 ? online() : offline();

    const base::Result<std::string> result = engine.run();

    // The fatal form stops the test here, before error() is asked of a result that succeeded.
    ASSERT_FALSE(result);
    const std::string prefix = "connect to the internet to install: ";
    ASSERT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
    ASSERT_NE(result.error().cause(), nullptr);
    // The message must be the prefix plus the cause's own message and nothing else. For a refused
    // connection the wording is left open, so only this relation is checked; the 503 text is fixed
    // and is compared in full below.
    EXPECT_EQ(result.error().message(), prefix + result.error().cause()->message());
    if (c.serverAnswers503) {
        EXPECT_EQ(result.error().cause()->message(), "503 Service Unavailable");
    }
    EXPECT_TRUE(testsupport::changes(before, testsupport::snapshot(root)).empty());
    // No "Verifying game" report may appear, not even in the case where a record and a file are
    // lying in the folder.
    EXPECT_EQ(log.reports(), (std::vector<Progress>{{"Checking for updates", 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Starts, NoInstallationOffline,
                         ::testing::Values(NoInstallationCase{"EmptyDataFolderClosedPort", false, false},
                                           NoInstallationCase{"EmptyDataFolderServerError", false, true},
                                           NoInstallationCase{"CutOffFirstInstallClosedPort", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offline, or with a server that fails, an intact installation starts after one verification per
// file; the only write is the tidying of an unlisted file out of the active slot.
TEST_F(Attempt, OfflineIntactInstallationStartsWithOnlyTheTidying) {
    // Both ways of being without a release must lead to the same start, so the loop runs the same
    // checks twice with a fresh root. The log is cleared because the fixture, and with it the log,
    // lives through both rounds.
    for (bool serverFails : {false, true}) {
        SCOPED_TRACE(serverFails ? "server answers 503" : "nothing listens");
        root = testsupport::scratchFolder("attempt-offline");
        log.clear();
        install('a', first);
        // The note is not listed in the release, so it is what the tidying has to find.
        testsupport::writeAt(slot('a'), "data/notes.txt", "the player's own notes");
        testsupport::ageTree(root);
        const testsupport::Tree before = testsupport::snapshot(root);
        server.failIndex(Reply::status("HTTP/1.1 503 Service Unavailable", "down"));

        const base::Result<std::string> result = (serverFails ? online() : offline()).run();

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, exe('a'));
        std::vector<Progress> expected{{"Checking for updates", 0, 0}};
        // The reports end with the verification: no "Installing" or "Downloading" follows, as
        // nothing is filled.
        for (const Progress& p : verifyingReports(first)) expected.push_back(p);
        EXPECT_EQ(log.reports(), expected);

        // The folder's name has a part that the test cannot foresee, so it is looked up by its
        // prefix; exactly one may exist.
        const std::vector<std::string> preserved =
            testsupport::foldersStartingWith(root, "preserved-game-a-");
        ASSERT_EQ(preserved.size(), 1u);
        // Moving one file shows up as four changes: the old path is gone, and the preserved
        // folder, its `data` folder and the file in it are new. Any further entry would mean that
        // the engine wrote something else.
        std::vector<std::string> expectedChanges{"game-a/data/notes.txt", preserved[0],
                                                 preserved[0] + "/data", preserved[0] + "/data/notes.txt"};
        std::vector<std::string> actual = testsupport::changes(before, testsupport::snapshot(root));
        std::ranges::sort(actual);
        std::ranges::sort(expectedChanges);
        EXPECT_EQ(actual, expectedChanges);
        // The player's file has to survive the move with its content intact, not just its name.
        EXPECT_EQ(testsupport::contentOf(testsupport::at(fs::join(root, preserved[0]), "data/notes.txt")),
                  "the player's own notes");
    }
}

struct DamageCase {
    const char* name;
    friend void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }
    // Lambdas without captures convert to this plain function pointer. It returns void because the
    // ASSERT macros used in some of them can only return from such a function.
    void (*damage)(const std::string& activeFolder);
};

class OfflineDamaged : public Attempt, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(OfflineDamaged, AsksToReconnectAndWritesNothing) {
    install('a', first);
    // The damage is done before the snapshot, so it counts as the starting state and the engine
    // may neither repair nor tidy it.
    GetParam().damage(slot('a'));
    testsupport::ageTree(root);
    const testsupport::Tree before = testsupport::snapshot(root);

    const base::Result<std::string> result = offline().run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "reconnect to repair your game");
    EXPECT_TRUE(testsupport::changes(before, testsupport::snapshot(root)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Damage, OfflineDamaged,
    ::testing::Values(
        DamageCase{"OneByteChanged",
                   [](const std::string& s) {
                       // The explicit length is needed because the text contains a zero byte: 9
                       // characters, the line feed, the zero, one byte of 0xFE and 7 more
                       // characters make 19. Without it the string would end after 10 bytes.
                       testsupport::writeAt(s, pakPath, std::string("level one\n\0\xfe binary", 19));
                   }},
        DamageCase{"OneByteAppended",
                   [](const std::string& s) {
                       // The original bytes are all still there, so a check of only the expected
                       // length would miss this damage.
                       testsupport::writeAt(s, "Vor Kalimet.exe", testsupport::sampleGame()[0].content + "!");
                   }},
        DamageCase{"FileMissing",
                   [](const std::string& s) { ASSERT_TRUE(fs::remove(testsupport::at(s, pakPath))); }},
        DamageCase{"ActiveFolderMissing",
                   [](const std::string& s) {
                       // Remove every file, then the folders, deepest first.
                       std::vector<std::string> keys;
                       // The keys are collected first and then removed in descending order. A path
                       // sorts after its own prefix, so "data/levels" comes before "data" and each
                       // folder is empty when its turn comes.
                       for (const auto& [key, item] : testsupport::snapshot(s)) keys.push_back(key);
                       std::ranges::sort(keys, std::greater<>());
                       for (const std::string& k : keys) ASSERT_TRUE(fs::remove(testsupport::at(s, k)));
                       ASSERT_TRUE(fs::remove(s));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// When the offered record equals the installed one and all files verify, the run must return the
// active slot without building the other one. Comparing the whole root also covers the pointer and
// the records.
TEST_F(Attempt, SameRecordWithEveryFileMatchingWritesNothing) {
    install('a', first);
    server.offer(first);
    testsupport::ageTree(root);
    const testsupport::Tree before = testsupport::snapshot(root);

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('a'));
    EXPECT_TRUE(testsupport::changes(before, testsupport::snapshot(root)).empty());
    EXPECT_TRUE(server.objectRequests().empty());
}

// A repair is built in the other slot: copies of the good files and one download; the damaged
// slot keeps its damaged file.
TEST_F(Attempt, SameRecordWithOneDamagedFileIsRepairedInTheOtherSlot) {
    install('a', first);
    const std::string damaged = "level one, but damaged";
    testsupport::writeAt(slot('a'), pakPath, damaged);
    server.offer(first);
    testsupport::ageTree(root);
    // Taken after the damage, so an engine that repaired the file in place would show up as a
    // change.
    const testsupport::Tree activeBefore = testsupport::snapshot(slot('a'));

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('b'));
    expectInstalled('b', first);
    EXPECT_TRUE(testsupport::changes(activeBefore, testsupport::snapshot(slot('a'))).empty());
    EXPECT_EQ(testsupport::contentOf(testsupport::at(slot('a'), pakPath)), damaged);
    EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'a')), first.record);
    // Index 1 is the file at `pakPath`, the damaged one; the others must come from the active slot
    // without a request.
    EXPECT_EQ(server.objectRequests(), std::vector<std::string>{testsupport::shaOf(first.files[1].content)});
    const auto reports = log.reports();
    // The copies are counted rather than compared in order, because online() may fill several
    // files at once.
    const auto installs =
        std::ranges::count_if(reports, [](const Progress& p) { return p.text == "Installing"; });
    EXPECT_EQ(installs, static_cast<std::ptrdiff_t>(first.files.size() - 1));
}

// A release conflicts when its build is lower than the installed one, or when the build is equal
// but the record differs. An equal build with an equal record is no conflict, as
// SameRecordWithEveryFileMatchingWritesNothing shows.
struct ConflictCase {
    const char* name;
    friend void PrintTo(const ConflictCase& c, std::ostream* out) { *out << c.name; }
    std::int64_t activeBuild;
    std::int64_t offeredBuild;
    bool otherBytes;
};

class Conflict : public Attempt, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(Conflict, RefusesBeforeTouchingAnySlot) {
    const ConflictCase& c = GetParam();
    install('a', testsupport::publish(first.files, c.activeBuild));
    // An extra file changes the record while the build number stays the same, which makes the
    // offered release differ in bytes only.
    const std::vector<GameFile> offered =
        c.otherBytes ? withFile(first.files, "data/extra.txt", "a file the installed record lacks")
                     : first.files;
    server.offer(testsupport::publish(offered, c.offeredBuild));
    testsupport::ageTree(root);
    const testsupport::Tree before = testsupport::snapshot(root);

    const base::Result<std::string> result = online().run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "conflicting release");
    EXPECT_TRUE(testsupport::changes(before, testsupport::snapshot(root)).empty());
    EXPECT_TRUE(server.objectRequests().empty());
    // The refusal comes before the installed files are verified, so the check is the only report.
    EXPECT_EQ(log.reports(), (std::vector<Progress>{{"Checking for updates", 0, 0}}));
}

// Builds 5 to 4 and 9 to 1 offer the same files as installed, which shows that the lower number
// alone is enough to refuse.
INSTANTIATE_TEST_SUITE_P(Builds, Conflict,
                         ::testing::Values(ConflictCase{"LowerBuild", 5, 4, false},
                                           ConflictCase{"MuchLowerBuildSameFiles", 9, 1, false},
                                           ConflictCase{"SameBuildOtherBytes", 3, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Attempt, HigherBuildWithTheSameFilesIsFilledByCopiesOnly) {
    install('a', first);
    // Only the build number differs, yet the record is a new one, so the engine has to fill slot b
    // instead of staying in slot a.
    const Published second = testsupport::publish(first.files, 2);
    server.offer(second);
    testsupport::ageTree(root);
    const testsupport::Tree activeBefore = testsupport::snapshot(slot('a'));

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('b'));
    expectInstalled('b', second);
    EXPECT_TRUE(server.objectRequests().empty());
    EXPECT_TRUE(testsupport::changes(activeBefore, testsupport::snapshot(slot('a'))).empty());
    const auto reports = log.reports();
    // Each file is copied, so there is one "Installing" report per file, empty ones included, and
    // no download at all.
    EXPECT_EQ(std::ranges::count_if(reports, [](const Progress& p) { return p.text == "Installing"; }),
              static_cast<std::ptrdiff_t>(first.files.size()));
    EXPECT_EQ(std::ranges::count_if(reports, [](const Progress& p) { return p.text == "Downloading"; }), 0);
}

// A folder of one release becomes a file of a later one. Tidying leaves the emptied folders of the
// slot in place; the file still goes where they stood, and the slot becomes active.
TEST_F(Attempt, FolderThatBecameAFileIsReplacedByIt) {
    // With b active, slot a becomes the target of the update.
    install('b', testsupport::publish(withFile(first.files, "data/x/deep/y.bin", "inside a folder"), 1));
    // Slot a gets a full release and not loose files, because a target with files but no record
    // would be refused. Its `data/x` is a folder two levels deep.
    testsupport::writeSlot(root, 'a',
                           testsupport::publish(withFile(first.files, "data/x/deep/y.bin", "old"), 1));
    testsupport::writeAt(root, "active", "b");
    // The same path `data/x` is now a file, so the leftover folders stand exactly where it must
    // go.
    const Published later = testsupport::publish(withFile(first.files, "data/x", "now a file"), 2);
    server.offer(later);

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('a'));
    expectInstalled('a', later);
}

// A file of the active slot that changes between its verification and its copy (here at the
// "Installing" report, just before the copy) never counts.
TEST_F(Attempt, CopyThatDoesNotVerifyEndsTheAttempt) {
    install('a', first);
    server.offer(testsupport::publish(first.files, 2));
    const std::string source = testsupport::at(slot('a'), first.files[0].path);
    // The callback runs inside the engine's report. Zero bytes done picks the first copy, so the
    // source changes after it has passed verification and before it is read again.
    log.onReport([&](const Progress& p) {
        if (p.text == "Installing" && p.done == 0)
            testsupport::writeAt(slot('a'), first.files[0].path, "changed");
    });

    const base::Result<std::string> result = online().run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "copy verification failed");
    // The failed attempt leaves the pointer on slot a and does not touch the changed source.
    EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), "a");
    EXPECT_EQ(testsupport::contentOf(source), "changed");
}

// While the target fills, its record is already the new one and the pointer still names the old
// slot; only after the last file does the pointer move.
TEST_F(Attempt, RecordIsWrittenBeforeTheFillAndThePointerAfterIt) {
    install('a', first);
    const Published second = testsupport::publish(withFile(first.files, pakPath, "level two"), 2);
    server.offer(second);
    // Counts the reports that were really checked; without it the test would pass even if the
    // callback never ran.
    int looked = 0;
    log.onReport([&](const Progress& p) {
        if (p.text != "Installing" && p.text != "Downloading") return;
        ++looked;
        EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'b')), second.record) << p.text;
        EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), "a") << p.text;
    });

    ASSERT_TRUE(online().run());

    // All files but the changed one are copied, with one report each, which gives the lower bound
    // of size minus one. Download reports come on top, and their number is not fixed here.
    EXPECT_GE(looked, static_cast<int>(first.files.size()) - 1);
    expectInstalled('b', second);
}

// The mirror image of the usual update: with b active the release goes to a, and slot b keeps its
// old record and its old level file as they were.
TEST_F(Attempt, PointerNamingBTargetsSlotA) {
    install('b', first);
    const Published second = testsupport::publish(withFile(first.files, pakPath, "level two"), 2);
    server.offer(second);

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('a'));
    expectInstalled('a', second);
    EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'b')), first.record);
    EXPECT_EQ(testsupport::contentOf(testsupport::at(slot('b'), pakPath)), first.files[1].content);
}

// The game's path is formed by the engine, not taken from the release's spelling of it.
TEST_F(Attempt, ReturnedPathIsSpelledTheSameWhateverCaseTheReleaseUses) {
    std::vector<GameFile> files = first.files;
    // The release spells the executable in capitals, while the returned path must keep the
    // engine's own spelling.
    files[0].path = "VOR KALIMET.EXE";
    server.offer(testsupport::publish(files, 1));

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('a'));
    EXPECT_TRUE(result->ends_with("Vor Kalimet.exe"));
}

TEST_F(Attempt, InvalidPointerIsRefusedBeforeAnyRequest) {
    // Only a single byte `a` or `b` is a valid pointer. The cases try a trailing line feed, an
    // empty file, two letters, an unknown letter, a capital, and a trailing zero byte, which needs
    // the explicit length 2 to get into the string.
    for (const std::string& pointer : {std::string("a\n"), std::string(), std::string("ab"), std::string("c"),
                                       std::string("B"), std::string("a\0", 2)}) {
        // PrintToString escapes the line feed and the zero byte, so the failing case can be told
        // from the output.
        SCOPED_TRACE(testing::PrintToString(pointer));
        testsupport::writeSlot(root, 'a', first);
        testsupport::writeAt(root, "active", pointer);
        server.offer(first);

        const base::Result<std::string> result = online().run();

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "invalid active slot");
        // The count runs on across all rounds, so zero here means that the pointer is judged
        // before the server is asked, even though a release is on offer.
        EXPECT_EQ(server.indexRequests(), 0);
    }
}

// A missing pointer means a first install, but a pointer whose record is gone is an error. The
// not-found failure has to reach the caller instead of starting a new install into slot a.
TEST_F(Attempt, PointerWithoutItsRecordIsNotAMissingInstallation) {
    testsupport::writeAt(root, "active", "a");
    server.offer(first);

    const base::Result<std::string> result = online().run();

    ASSERT_FALSE(result);
    EXPECT_TRUE(base::isNotFound(result.error())) << result.error().message();
    EXPECT_EQ(server.indexRequests(), 0);
    EXPECT_FALSE(testsupport::exists(slot('a')));
}

TEST_F(Attempt, RemoteRecordThatFailsVerificationIsNeverReplacedByTheLocalOne) {
    install('a', first);
    std::string tampered = first.record;
    // The last byte is swapped for one that is sure to differ: a closing brace becomes a space,
    // and anything else becomes a closing brace.
    tampered.back() = tampered.back() == '}' ? ' ' : '}';
    server.offerRecord(tampered);
    // Calling verify() directly gives the expected message, so the test does not repeat its
    // wording. The assertion after it makes sure that the changed byte really breaks the record.
    const base::Result<update::release> expected = update::verify(tampered, testsupport::testPublicKey());
    ASSERT_FALSE(expected);

    const base::Result<std::string> result = online().run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), expected.error().message());
}

TEST_F(Attempt, MissingActiveFolderOnlineDownloadsEverythingIntoTheOtherSlot) {
    // Record and pointer exist but the slot's folder does not, so there is nothing to copy from.
    // The install still goes to the other slot and has to download each file.
    testsupport::writeAt(root, "a.vk", first.record);
    testsupport::writeAt(root, "active", "a");
    server.offer(first);

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('b'));
    expectInstalled('b', first);
    EXPECT_EQ(sorted(server.objectRequests()), sorted(shasOf(first.files)));
}

// Without a pointer only slot a is the target. A stray file in slot b has no record either, but it
// neither stops the install nor gets tidied away.
TEST_F(Attempt, NoInstallationLeavesGameBAlone) {
    testsupport::writeAt(slot('b'), "stray.bin", "left by someone");
    server.offer(first);
    testsupport::ageTree(root);
    const testsupport::Tree slotBBefore = testsupport::snapshot(slot('b'));

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('a'));
    EXPECT_TRUE(testsupport::changes(slotBBefore, testsupport::snapshot(slot('b'))).empty());
}

TEST_F(Attempt, TargetWithFilesButNoRecordIsRefused) {
    const std::string stray = testsupport::at(slot('a'), "stray.bin");
    testsupport::writeAt(slot('a'), "stray.bin", "left by someone");
    server.offer(first);

    const base::Result<std::string> result = online().run();

    ASSERT_FALSE(result);
    // The error names the file that was found, and the refusal comes before the record is written
    // and before any object is requested.
    EXPECT_EQ(result.error().message(), "folder has no signed installation record: " + stray);
    EXPECT_FALSE(testsupport::exists(update::paths::record(root, 'a')));
    EXPECT_TRUE(server.objectRequests().empty());
}

// A first install cut off after its record was written: the files already in slot a that verify
// are kept, a partial copy is redone, and the partial download resumes by range.
TEST_F(Attempt, CutOffFirstInstallContinuesInSlotA) {
    server.offer(first);
    // A record without a pointer is the state that a first install leaves when it is cut off
    // during the fill.
    testsupport::writeAt(root, "a.vk", first.record);
    const GameFile& game = first.files[0];
    const GameFile& pak = first.files[1];
    const GameFile& sound = first.files[3];
    // Three bytes go into the partial file below, so the content needs at least four for something
    // to be left to download.
    ASSERT_GE(sound.content.size(), 4u);
    testsupport::writeAt(slot('a'), game.path, game.content);
    testsupport::writeAt(slot('a'), pak.path, pak.content.substr(0, 5));
    // A partial download is named after the hash of its content, not after the path of the file it
    // will become.
    const std::string soundPartial = update::paths::partial(root, testsupport::shaOf(sound.content));
    testsupport::writeAt(root, fs::baseName(soundPartial), sound.content.substr(0, 3));

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('a'));
    expectInstalled('a', first);
    // The game file already verifies and is not requested. The other three are: the level file cut
    // to 5 bytes starts over, one file was never there, and the sound is resumed.
    EXPECT_EQ(sorted(server.objectRequests()), sorted(shasOf({pak, first.files[2], sound})));
    const auto requests = server.scripted().requests();
    const auto soundRequest = std::ranges::find_if(requests, [&](const testsupport::ReceivedRequest& r) {
        return r.target.ends_with(testsupport::shaOf(sound.content));
    });
    ASSERT_NE(soundRequest, requests.end());
    // The partial file holds bytes 0 to 2, so the range starts at offset 3 and has no end.
    EXPECT_EQ(soundRequest->header("Range"), "bytes=3-");
    EXPECT_FALSE(testsupport::exists(soundPartial));
    // The files in the slot are all listed in the release, so tidying has nothing to set aside.
    EXPECT_TRUE(testsupport::foldersStartingWith(root, "preserved-").empty());
}

// The object vanishes once because a newer release replaced it: the second attempt installs the
// newer one into the same slot and first removes what the first attempt placed and it drops.
TEST_F(Attempt, ReleaseChangedOnceSucceedsOnTheSecondAttempt) {
    // old.dat comes before the vanishing object, so the first attempt has placed it when the
    // object goes; the newer release drops it.
    std::vector<GameFile> firstFiles = first.files;
    // Index 1 puts old.dat right after the executable and ahead of the level file. The order holds
    // only with one file in flight, which is why this test uses oneAtATime().
    firstFiles.insert(firstFiles.begin() + 1, GameFile{"data/old.dat", "only in the first release"});
    const Published one = testsupport::publish(firstFiles, 1);
    const Published two =
        testsupport::publish(withFile(without(firstFiles, "data/old.dat"), pakPath, "a newer level"), 2);
    server.offer(one);
    const std::string vanishing = testsupport::shaOf(first.files[1].content);
    // Atomic, because the handler may run on a thread of the server and not on that of the test.
    std::atomic<bool> replaced{false};
    server.onObject([&](const testsupport::ReceivedRequest&, const std::string& sha) -> std::optional<Reply> {
        // exchange() returns the earlier value, so only the first request for this object gets
        // past the line. Other hashes stop at the left operand and leave the flag alone. An empty
        // result lets the server answer as usual.
        if (sha != vanishing || replaced.exchange(true)) return std::nullopt;
        // The new release has to be on offer before the 410 goes out, or the second attempt could
        // still read the old index.
        server.offer(two);
        return Reply::status("HTTP/1.1 410 Gone", "gone");
    });

    const base::Result<std::string> result = oneAtATime().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exe('a'));
    expectInstalled('a', two);
    EXPECT_EQ(server.indexRequests(), 2);
    // old.dat was listed in the record of the first attempt, so it is deleted outright. An
    // unlisted file would have gone into a preserved folder instead.
    EXPECT_FALSE(testsupport::exists(testsupport::at(slot('a'), "data/old.dat")));
    EXPECT_TRUE(testsupport::foldersStartingWith(root, "preserved-").empty());
    // The second attempt downloaded only what it did not find in place.
    const std::vector<std::string> expected{testsupport::shaOf(first.files[0].content),
                                            testsupport::shaOf("only in the first release"),
                                            vanishing,
                                            testsupport::shaOf("a newer level"),
                                            testsupport::shaOf(first.files[2].content),
                                            testsupport::shaOf(first.files[3].content)};
    // The first attempt asks for three objects and fails on the third; the second asks for the
    // newer level and the two files after it. The executable is not requested again, because it
    // was already in place.
    EXPECT_EQ(server.objectRequests(), expected);
}

TEST_F(Attempt, ReleaseChangedTwiceEndsWithThatError) {
    server.offer(first);
    const std::string vanishing = testsupport::shaOf(first.files[1].content);
    server.onObject([&](const testsupport::ReceivedRequest&, const std::string& sha) -> std::optional<Reply> {
        // The object is gone on each request and the index never changes, so the second attempt
        // meets the same failure as the first.
        if (sha != vanishing) return std::nullopt;
        return Reply::status("HTTP/1.1 410 Gone", "gone");
    });

    const base::Result<std::string> result = online().run();

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().sameAs(update::errReleaseChanged));
    EXPECT_EQ(result.error().message(), "release changed during download");
    // Two index requests mean one retry and no third attempt.
    EXPECT_EQ(server.indexRequests(), 2);
    const auto requests = server.objectRequests();
    // Only the vanishing object is counted, since the other downloads run beside it and their
    // number may vary.
    EXPECT_EQ(std::ranges::count(requests, vanishing), 2);
    // A first install that fails must not leave a pointer, or the next start would take the
    // half-filled slot for an installation.
    EXPECT_FALSE(testsupport::exists(update::paths::active(root)));
}

// Any other failure of a download is final: no second attempt.
TEST_F(Attempt, OtherDownloadFailuresAreNotRetried) {
    server.offer(first);
    server.onObject([](const testsupport::ReceivedRequest&, const std::string&) -> std::optional<Reply> {
        return Reply::status("HTTP/1.1 503 Service Unavailable", "busy");
    });

    const base::Result<std::string> result = online().run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "download failed (503 Service Unavailable)");
    // A 410 is read as a changed release and earns a second look at the index; a 503 does not, so
    // one request is all there is.
    EXPECT_EQ(server.indexRequests(), 1);
    // The record went in before the first file; the pointer waits for the last.
    EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'a')), first.record);
    EXPECT_FALSE(testsupport::exists(update::paths::active(root)));
}

}  // namespace
