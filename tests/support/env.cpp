#include "tests/support/env.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>

namespace testsupport {

std::string hostPath(const std::string& linuxPath) {
#ifdef _WIN32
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
    return p.empty() ? p : hostPath(p);
}

std::string scratchFolder(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    static const auto seed = std::random_device{}();
    std::filesystem::path root = std::filesystem::path(binaryDir()) / "scratch";
    std::string leaf = name + "-" + std::to_string(seed % 100000) + "-" + std::to_string(counter++);
    std::filesystem::path p = root / leaf;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}

}  // namespace testsupport
