/*
 * Turns the source, build and key paths compiled in as macros into paths the running test program
 * can open, and makes scratch folders for tests. scratchFolder gives a new name on each call,
 * while ReachableScratch derives one fixed name from the build path and its argument.
 */
#include "tests/support/env.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>

namespace testsupport {

std::string hostPath(const std::string& linuxPath) {
#ifdef _WIN32
    // The drive is simply put in front, so the path must be absolute: "/home/t/a" becomes
    // "Z:\home\t\a".
    std::string p = "Z:" + linuxPath;
    for (char& c : p) {
        if (c == '/') c = '\\';
    }
    return p;
#else
    return linuxPath;
#endif
}

std::string sourceDir() { return hostPath(VK_SOURCE_DIR); }
std::string binaryDir() { return hostPath(VK_BINARY_DIR); }
std::string devPrivateKey() {
    std::string p = VK_DEV_PRIVATE_KEY;
    // An empty path stays empty: hostPath would make it "Z:" under Windows, and a caller's empty()
    // test would miss it.
    return p.empty() ? p : hostPath(p);
}

std::string scratchFolder(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    static const auto seed = std::random_device{}();
    std::filesystem::path root = std::filesystem::path(binaryDir()) / "scratch";
    // The seed is drawn once per process and the counter steps on each call: with seed 1234567,
    // "a" gives "a-34567-0", then "a-34567-1".
    std::string leaf = name + "-" + std::to_string(seed % 100000) + "-" + std::to_string(counter++);
    std::filesystem::path p = root / leaf;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}

ReachableScratch::ReachableScratch(const std::string& name) {
    namespace sfs = std::filesystem;
    // One name per build tree and use: a death test's child that runs the test again from its
    // start meets the same folder, so that the parent's clean-up removes what the child made.
    const auto tree = std::hash<std::string>{}(VK_BINARY_DIR) % 100000000;
    const sfs::path p = sfs::temp_directory_path() / ("vk-" + name + "-" + std::to_string(tree));
    sfs::remove_all(p);
    sfs::create_directory(p);
    path_ = p.string();
    // Set explicitly, because the process's umask may have removed bits when the folder was
    // created.
    sfs::permissions(path_, sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::group_exec |
                                sfs::perms::others_read | sfs::perms::others_exec);
}

ReachableScratch::~ReachableScratch() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(path_, ignored);
}

std::string ReachableScratch::copyOf(const std::string& program) const {
    namespace sfs = std::filesystem;
    const sfs::path copy = sfs::path(path_) / sfs::path(program).filename();
    sfs::copy_file(program, copy, sfs::copy_options::overwrite_existing);
    sfs::permissions(copy, sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::group_exec |
                               sfs::perms::others_read | sfs::perms::others_exec);
    return copy.string();
}

}  // namespace testsupport
