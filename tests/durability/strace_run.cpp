/*
 * Runs the release tool as a child of strace, waits for it, and returns its exit code, both output
 * streams and the recorded trace together.
 */
#ifndef _WIN32
#include "tests/durability/strace_run.h"

#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace durability {

StraceRun runVkReleaseTraced(const std::vector<std::string>& toolArguments, const std::string& calls,
                             const std::string& scratch) {
    const std::string log = scratch + "/trace.log";
    // The audit needs -y for the paths beside descriptors and -f for calls of other threads; -s 0
    // leaves out the written data.
    std::vector<std::string> arguments{"-f", "-y", "-qq",
                                       // LeakSanitizer cannot work in a traced program.
                                       "-E", "ASAN_OPTIONS=detect_leaks=0", "-s", "0", "-e", calls, "-o", log,
                                       VK_RELEASE_TOOL};
    arguments.insert(arguments.end(), toolArguments.begin(), toolArguments.end());
    const testsupport::ProgramRun run =
        testsupport::runToEnd(VK_STRACE, arguments, scratch + "/out.txt", scratch + "/err.txt");
    // Without a readable log the trace is empty.
    return {run.exitCode, run.out, run.err, testsupport::contentOf(log).value_or("")};
}

}  // namespace durability
#endif
