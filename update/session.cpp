#include "update/session.h"

#include <optional>
#include <utility>

#include "platform/fs.h"
#include "update/installer.h"

namespace update {

base::Status holdSessionLock(const std::string& root) {
    base::Result<platform::fs::File> lock = platform::fs::lockFile(paths::lock(root));
    if (!lock) {
        const base::Error& cause = lock.error();
        return base::fail(base::Error::wrap(
            "close any other copy of Vor Kalimet and check folder permissions: " + cause.message(), cause));
    }
    // Never closed before the process ends, which releases it on every path.
    static std::optional<platform::fs::File> held;
    held = std::move(*lock);
    return {};
}

}  // namespace update
