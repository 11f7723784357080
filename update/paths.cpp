/*
 * Builds the names of the files and folders kept below the root folder, one join per name, so that
 * callers share a single definition of the layout.
 */
#include "platform/fs.h"
#include "update/installer.h"

namespace update {

const base::Error errReleaseChanged("release changed during download");

namespace paths {

std::string lock(const std::string& root) { return platform::fs::join(root, "session.lock"); }
std::string marker(const std::string& root) { return platform::fs::join(root, "display-initialized"); }
std::string active(const std::string& root) { return platform::fs::join(root, "active"); }
std::string record(const std::string& root, char slot) {
    return platform::fs::join(root, std::string(1, slot) + ".vk");
}
std::string slotFolder(const std::string& root, char slot) {
    return platform::fs::join(root, std::string("game-") + slot);
}
std::string partial(const std::string& root, std::string_view sha256) {
    return platform::fs::join(root, std::string(sha256) + ".part");
}
std::string gameExecutable(const std::string& slotFolder) {
    // The qualifier is needed: without it the name would mean this function instead of the
    // constant from update/release.h.
    return platform::fs::join(slotFolder, update::gameExecutable);
}

}  // namespace paths
}  // namespace update
