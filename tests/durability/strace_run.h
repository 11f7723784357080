#pragma once
// vk-release under strace -f -y, as the traced suites run it: the trace into a file, the tool's
// streams into files of the scratch folder. Linux only.
#include <string>
#include <vector>

namespace durability {

struct StraceRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::string trace;
};

// Runs VK_RELEASE_TOOL with `arguments` under strace, tracing `calls` (strace's -e argument).
StraceRun runVkReleaseTraced(const std::vector<std::string>& arguments, const std::string& calls,
                             const std::string& scratch);

}  // namespace durability
