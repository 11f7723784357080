#pragma once
// What each file-system back end gives the shared walk: one folder's listing, read whole.
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace platform::fs::detail {

struct Entry {
    std::string name;         // UTF-8, without "." and ".."
    base::Result<Info> info;  // the entry itself, not following a link
};

// Every entry of the folder at `path`, in the order the system lists them.
base::Result<std::vector<Entry>> readFolder(const std::string& path);

}  // namespace platform::fs::detail
