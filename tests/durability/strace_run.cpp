#ifndef _WIN32
#include "tests/durability/strace_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/installation.h"

extern char** environ;

namespace durability {

StraceRun runVkReleaseTraced(const std::vector<std::string>& toolArguments, const std::string& calls,
                             const std::string& scratch) {
    const std::string log = scratch + "/trace.log";
    std::vector<std::string> arguments{VK_STRACE, "-f", "-y", "-qq",
                                       // LeakSanitizer cannot work in a traced program.
                                       "-E", "ASAN_OPTIONS=detect_leaks=0", "-s", "0", "-e", calls, "-o", log,
                                       VK_RELEASE_TOOL};
    arguments.insert(arguments.end(), toolArguments.begin(), toolArguments.end());
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (scratch + "/out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (scratch + "/err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    StraceRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start strace: " << spawned;
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = testsupport::contentOf(scratch + "/out.txt").value_or("");
    run.err = testsupport::contentOf(scratch + "/err.txt").value_or("");
    run.trace = testsupport::contentOf(log).value_or("");
    return run;
}

}  // namespace durability
#endif
