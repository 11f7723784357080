#pragma once
// The game folder as a release will describe it, and every reason why the launcher, or Windows
// beneath it, could not install it. publish refuses a folder with any problem.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vkrelease {

struct GameFile {
    std::string path;      // the release path: relative, '/' between components
    std::string location;  // where it is on this machine
    std::int64_t size = 0;
};

struct Problem {
    std::string path;  // relative to the game folder ('/' separated); empty for the folder as a whole
    std::string reason;
};

struct GameFolder {
    std::vector<GameFile> files;  // in the walk's order (names in byte order), the order of the release
    std::vector<Problem> problems;
};

// Walks `folder` (not following links) and checks every name and file against the launcher's
// rules for a release; fails only when `folder` itself is not a folder that can be read.
base::Result<GameFolder> scanGameFolder(const std::string& folder);

// The name with control characters and bytes outside UTF-8 written as \xHH, for messages.
std::string printable(std::string_view name);

}  // namespace vkrelease
