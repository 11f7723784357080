// The flushes on both targets: the folder flush of the platform, and the attempt's pass over the
// files it placed, whose failure keeps the pointer where it was.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "update/installer.h"

namespace {

namespace fs = platform::fs;
using testsupport::GameFile;
using testsupport::Progress;
using testsupport::Published;

TEST(FlushFolder, SucceedsOnAFolderThatHoldsFreshNames) {
    const std::string folder = testsupport::scratchFolder("flush-folder");
    testsupport::writeAt(folder, "new/file.txt", "content");

    EXPECT_TRUE(fs::flushFolder(folder)) << fs::flushFolder(folder).error().message();
    EXPECT_TRUE(fs::flushFolder(fs::join(folder, "new")));
}

#ifndef _WIN32
// On Windows the folder flush does nothing, so only POSIX has failures to show.
TEST(FlushFolder, ReportsAMissingFolderOrAFileAsAPathError) {
    const std::string folder = testsupport::scratchFolder("flush-folder");
    testsupport::writeAt(folder, "file.txt", "content");

    const base::Status missing = fs::flushFolder(fs::join(folder, "missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::isNotFound(missing.error())) << missing.error().message();
    EXPECT_EQ(missing.error().path(), fs::join(folder, "missing"));

    const base::Status file = fs::flushFolder(fs::join(folder, "file.txt"));
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().isPathError());
    EXPECT_FALSE(base::isNotFound(file.error()));
}
#endif

using testsupport::withFile;

struct LostFileCase {
    const char* name;
    bool installed;  // slot a holds the first build, so that the target b is filled by copies too
    std::string lostPath;
    friend void PrintTo(const LostFileCase& c, std::ostream* out) { *out << c.name; }
};

// A file that the fill placed and that is gone by the time of the pass cannot be flushed: the
// pointer must not name a slot that lacks it.
class LostBeforeTheFlip : public ::testing::TestWithParam<LostFileCase> {
protected:
    std::string root = testsupport::scratchFolder("durability-lost");
    testsupport::DownloadServer server;
    testsupport::ReportLog log;
};

TEST_P(LostBeforeTheFlip, FailsWithTheFlushOfThatFileAndKeepsThePointer) {
    const LostFileCase& c = GetParam();
    const Published first = testsupport::publish(testsupport::sampleGame(), 1);
    // The second build ends with a new file, so that its download is the fill's last step.
    const Published second =
        testsupport::publish(withFile(testsupport::sampleGame(), "data/new.txt", "new"), 2);
    const char target = c.installed ? 'b' : 'a';
    if (c.installed) {
        testsupport::writeSlot(root, 'a', first);
        testsupport::writeAt(root, "active", "a");
    }
    server.offer(c.installed ? second : first);
    const std::string lost = testsupport::at(update::paths::slotFolder(root, target), c.lostPath);
    // The last file's download reports its end: with one file after the other, everything before
    // it is in place.
    log.onReport([&](const Progress& p) {
        if (p.text == "Downloading" && p.done == p.total) (void)fs::remove(lost);
    });
    update::installer engine = testsupport::makeInstaller(root, server.baseURL(), log);
    engine.inFlight = 1;

    const base::Result<std::string> result = engine.run();

    ASSERT_FALSE(result);
    EXPECT_TRUE(base::isNotFound(result.error())) << result.error().message();
    EXPECT_EQ(result.error().path(), lost);
    EXPECT_EQ(testsupport::contentOf(update::paths::active(root)),
              c.installed ? std::optional<std::string>("a") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Fill, LostBeforeTheFlip,
                         ::testing::Values(LostFileCase{"a download of a fresh install", false,
                                                        "Vor Kalimet.exe"},
                                           LostFileCase{"a copy of an update", true, "data/empty.cfg"}));

}  // namespace
