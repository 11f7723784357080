// Whole updates with chunk lists: the changed file of a release built from the installed one,
// and records without lists that leave everything as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "update/chunks.h"
#include "update/installer.h"

namespace {

using testsupport::noise;

namespace fs = platform::fs;
using testsupport::GameFile;
using testsupport::Published;

const std::string pak = "data/world.pak";

class DeltaUpdate : public ::testing::Test {
protected:
    void install(const Published& release) {
        testsupport::writeSlot(root, 'a', release);
        ASSERT_TRUE(update::store(update::paths::active(root), "a"));
    }

    // The Range headers of the requests for an object.
    std::vector<std::string> rangesOf(const std::string& sha) {
        std::vector<std::string> ranges;
        for (const testsupport::ReceivedRequest& r : server.scripted().requests())
            if (r.target == "/windows/objects/" + sha) ranges.push_back(r.header("Range"));
        return ranges;
    }

    std::vector<GameFile> files(const std::string& content) {
        return testsupport::withFile(testsupport::sampleGame(), pak, content);
    }

    std::string root = testsupport::scratchFolder("delta-update");
    testsupport::DownloadServer server;
    testsupport::ReportLog log;
    update::installer engine = testsupport::makeInstaller(root, server.baseURL(), log);
    std::string before = noise(3 << 20, 7);
    std::string after = before.substr(0, 1000000) + noise(5000, 8) + before.substr(1000000);
};

// The installed release may come from a record with lists or from one without: the old file is
// cut where it lies, so the first update after lists appear uses them too.
class DeltaUpdateFromEither : public DeltaUpdate, public ::testing::WithParamInterface<bool> {};

TEST_P(DeltaUpdateFromEither, BuildsTheChangedFileFromTheActiveSlotAndFetchedRuns) {
    const bool installedWithLists = GetParam();
    install(installedWithLists ? testsupport::publishWithLists(files(before), 1)
                               : testsupport::publish(files(before), 1));
    const Published next = testsupport::publishWithLists(files(after), 2);
    server.offer(next);

    base::Result<std::string> exe = engine.run();
    ASSERT_TRUE(exe) << exe.error().message();
    const std::string slot = update::paths::slotFolder(root, 'b');
    EXPECT_EQ(testsupport::contentOf(testsupport::at(slot, pak)), after);
    EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), "b");

    const update::entry& e = *std::find_if(next.verified.Files.begin(), next.verified.Files.end(),
                                           [](const update::entry& f) { return f.Path == pak; });
    ASSERT_FALSE(e.Chunks.empty());
    EXPECT_EQ(rangesOf(e.Chunks), std::vector<std::string>{""}) << "the index once, whole";
    // Of the pack, only the groups around the insertion, in bounded ranges.
    base::Result<update::chunks::Index> index = update::chunks::parseIndex(next.lists.at(e.Chunks), e.Size);
    ASSERT_TRUE(index);
    const std::vector<std::string> packRanges = rangesOf(index->pack);
    ASSERT_FALSE(packRanges.empty());
    for (const std::string& r : packRanges) EXPECT_TRUE(r.starts_with("bytes=") && !r.ends_with("-")) << r;
    const std::vector<std::string> ranges = rangesOf(e.SHA256);
    ASSERT_EQ(ranges.size(), 1u) << "one run around the insertion";
    EXPECT_TRUE(ranges[0].starts_with("bytes=") && !ranges[0].ends_with("-")) << ranges[0];

    // Progress counts the release's bytes, never backwards.
    std::int64_t previous = 0;
    for (const testsupport::Progress& p : log.reports()) {
        if (p.text != "Downloading") continue;
        EXPECT_GE(p.done, previous);
        EXPECT_LE(p.done, p.total);
        previous = p.done;
    }
}

INSTANTIATE_TEST_SUITE_P(Delta, DeltaUpdateFromEither, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InstalledWithLists" : "InstalledWithoutLists");
                         });

TEST_F(DeltaUpdate, ARecordWithoutListsAsksForNoneWhateverTheServerHolds) {
    install(testsupport::publishWithLists(files(before), 1));
    // The server holds the lists of the new release, but its record names none.
    const Published withLists = testsupport::publishWithLists(files(after), 2);
    server.offer(withLists);
    const Published plain = testsupport::publish(files(after), 2);
    server.offer(plain);

    base::Result<std::string> exe = engine.run();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(testsupport::contentOf(testsupport::at(update::paths::slotFolder(root, 'b'), pak)), after);
    for (const auto& [sha, list] : withLists.lists) EXPECT_TRUE(rangesOf(sha).empty()) << "list " << sha;
    EXPECT_EQ(rangesOf(testsupport::shaOf(after)), std::vector<std::string>{""}) << "the whole file, as ever";
}

}  // namespace
