#pragma once
// What each file-system back end gives the parts of platform::fs that do not depend on the
// platform (fs.cpp, walk.cpp). Not for callers outside platform/.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace platform::fs::detail {

struct Entry {
    std::string name;         // UTF-8, without "." and ".."
    base::Result<Info> info;  // the entry itself, not following a link
};

// Every entry of the folder at `path`, in the order the system lists them.
base::Result<std::vector<Entry>> readFolder(const std::string& path);

// Closes an open file handle without a word (close, CloseHandle).
void closeHandle(std::intptr_t handle);

// How this platform writes paths.
extern const path::Style nativeStyle;

}  // namespace platform::fs::detail
