// vk-release publish under strace: objects first, the record last, and on disk in that order too.
// The trace must show every object and the objects folder flushed before current.vk is renamed
// into place, and the windows folder flushed after it, so that no power loss leaves a record whose
// objects' names never reached the disk. Linux only: the trace is of the POSIX back end.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/durability/strace_run.h"
#include "tests/durability/trace_audit.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"

namespace {

constexpr const char* tracedCalls =
    "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,mkdir,link,linkat,close";

class TracedPublish : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(std::string(VK_STRACE).empty()) << "strace is needed (Debian package strace)";
        testsupport::writeAt(scratch, "key.pem", testsupport::testKey().pem());
    }

    durability::StraceRun publish(const std::vector<testsupport::GameFile>& files, int build) {
        const std::string game = scratch + "/game-" + std::to_string(build);
        std::filesystem::create_directories(game);
        testsupport::writeFiles(game, files);
        return durability::runVkReleaseTraced({"publish", "--key", scratch + "/key.pem", "--build",
                                               std::to_string(build), "--game", game, "--out", site},
                                              tracedCalls, scratch);
    }

    std::string scratch = std::filesystem::canonical(testsupport::scratchFolder("traced-publish")).string();
    std::string site = scratch + "/site";
};

TEST_F(TracedPublish, ObjectsAreOnDiskBeforeTheRecordAndTheRecordAfterIt) {
    struct Step {
        std::string name;
        std::vector<testsupport::GameFile> files;
        std::size_t newObjects;
    };
    const std::vector<testsupport::GameFile> first = testsupport::sampleGame();
    const Step steps[] = {
        {"onto an empty site", first, first.size()},
        {"a next build onto the same site", testsupport::withFile(first, "data/new.txt", "new"), 1},
    };
    int build = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const durability::StraceRun run = publish(step.files, ++build);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const durability::PublishAudit audit =
            durability::auditPublish(run.trace, site + "/windows", scratch);
        EXPECT_TRUE(audit.recordPlaced);
        EXPECT_EQ(audit.objectsPlaced.size(), step.newObjects);
        EXPECT_EQ(audit.faults, std::vector<std::string>{});
    }
}

}  // namespace
#endif
