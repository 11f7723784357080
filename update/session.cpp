#include "update/session.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/fs.h"
#include "update/installer.h"

namespace update {

base::Status holdSessionLock(const std::string& root) {
    // Never closed before the process ends, which releases them on every path. A folder whose lock
    // this process already holds is held already: a second open would only meet the first.
    static std::mutex heldLock;
    static std::map<std::string, platform::fs::File> held;
    const std::lock_guard<std::mutex> hold(heldLock);
    if (held.contains(root)) return {};
    base::Result<platform::fs::File> lock = platform::fs::lockFile(paths::lock(root));
    if (!lock) {
        return base::fail(base::Error::withContext(
            "close any other copy of Vor Kalimet and check folder permissions", lock.error()));
    }
    held.emplace(root, std::move(*lock));
    return {};
}

}  // namespace update
