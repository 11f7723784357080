// The publisher's staged files: a new file whose name holds a NUL byte is refused, and nothing is
// written under the part of the name before it, nor left behind.
#include "tools/vk-release/output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/env.h"

namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const stdfs::directory_entry& e : stdfs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

TEST(StagedOutput, ANameWithANulIsRefused) {
    const std::string folder = testsupport::scratchFolder("staged-output");
    const std::string target = folder + "/current" + std::string(1, '\0') + ".vk";
    const base::Status placed = vkrelease::createNewFile(target, "record", vkrelease::Access::everyone);
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().isPathError());
    EXPECT_EQ(placed.error().path(), target);
    // Not a missing file or folder, which callers could take for absence.
    EXPECT_FALSE(base::isNotFound(placed.error())) << placed.error().message();
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
}

}  // namespace
