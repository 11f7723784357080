// The verification pass over an installation of many files: it hashes several files at once, and
// must still report and decide file by file in release order, each file read after its report.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "update/installer.h"

namespace {

using testsupport::GameFile;
using testsupport::Progress;
using testsupport::Published;

// More files than any number of helpers keeps in flight, of sizes from a few bytes to several
// read buffers, each content distinct.
std::vector<GameFile> manyFiles() {
    std::vector<GameFile> files{{"Vor Kalimet.exe", "the game itself"}};
    for (int i = 0; i < 40; ++i) {
        std::string content = "file " + std::to_string(i) + ":";
        content.resize(static_cast<std::size_t>(1 + (i * 7919) % 200000), static_cast<char>('a' + i % 26));
        files.push_back({"data/part" + std::to_string(i) + ".bin", content});
    }
    return files;
}

class VerificationPass : public ::testing::Test {
protected:
    update::installer online() const { return testsupport::makeInstaller(root, server.baseURL(), log); }
    std::string slot(char letter) const { return update::paths::slotFolder(root, letter); }

    void install(char letter) {
        testsupport::writeSlot(root, letter, release);
        testsupport::writeAt(root, "active", std::string(1, letter));
    }

    // The reports of the pass as one file after the other gives them.
    std::vector<Progress> expectedReports() const {
        std::vector<Progress> reports;
        std::int64_t total = 0;
        for (const GameFile& f : release.files) total += static_cast<std::int64_t>(f.content.size());
        std::int64_t done = 0;
        for (const GameFile& f : release.files) {
            reports.push_back({"Verifying game", done, total});
            done += static_cast<std::int64_t>(f.content.size());
        }
        return reports;
    }

    std::vector<Progress> reportsOf(const std::string& text) const {
        std::vector<Progress> found;
        for (const Progress& p : log.reports()) {
            if (p.text == text) found.push_back(p);
        }
        return found;
    }

    std::string root = testsupport::scratchFolder("verification-pass");
    testsupport::DownloadServer server;
    testsupport::ReportLog log;
    Published release = testsupport::publish(manyFiles(), 1);
};

// Damaged and missing files scattered through the release: exactly those are downloaded, the
// rest copied, and the pass reports every file once, in release order.
TEST_F(VerificationPass, DecidesEachFileOnItsOwn) {
    install('a');
    std::vector<std::string> bad;
    for (std::size_t i = 1; i < release.files.size(); ++i) {
        const GameFile& f = release.files[i];
        if (i % 7 == 3) {
            testsupport::writeAt(slot('a'), f.path, f.content + "!");
        } else if (i == 20) {
            ASSERT_TRUE(platform::fs::remove(testsupport::at(slot('a'), f.path)));
        } else {
            continue;
        }
        bad.push_back(testsupport::shaOf(f.content));
    }
    server.offer(release);

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, update::paths::gameExecutable(slot('b')));
    EXPECT_EQ(testsupport::sorted(server.objectRequests()), testsupport::sorted(bad));
    EXPECT_EQ(reportsOf("Verifying game"), expectedReports());
    EXPECT_EQ(reportsOf("Installing").size(), release.files.size() - bad.size());
    const std::vector<Progress> all = log.reports();
    ASSERT_GT(all.size(), release.files.size());
    EXPECT_EQ(std::vector<Progress>(all.begin() + 1,
                                    all.begin() + 1 + static_cast<std::ptrdiff_t>(release.files.size())),
              expectedReports());
}

// A file that changes at its own report, before its turn, never counts as good: no file is hashed
// before the pass has reported it. Hashed ahead of its report, a changed file would be taken as
// reusable, and its copy would then fail verification.
TEST_F(VerificationPass, ReadsEachFileOnlyAfterItsReport) {
    install('a');
    server.offer(release);
    std::map<std::int64_t, std::string> pathAt;  // done at a file's report -> its path
    std::int64_t done = 0;
    for (const GameFile& f : release.files) {
        pathAt[done] = f.path;
        done += static_cast<std::int64_t>(f.content.size());
    }
    const std::string active = slot('a');
    log.onReport([&](const Progress& p) {
        if (p.text == "Verifying game")
            testsupport::writeAt(active, pathAt.at(p.done), "changed at its report");
    });

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    std::vector<std::string> all;
    for (const GameFile& f : release.files) all.push_back(testsupport::shaOf(f.content));
    // In any order: the downloads run side by side.
    EXPECT_EQ(testsupport::sorted(server.objectRequests()), testsupport::sorted(all));
    EXPECT_TRUE(reportsOf("Installing").empty());
}

}  // namespace
