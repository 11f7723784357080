#include "tests/publisher/tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "tests/support/env.h"

namespace publishertest {

namespace {

std::string toolPath() { return testsupport::hostPath(VK_RELEASE_TOOL); }

// The C runtime of a Windows console program writes CR LF; the tests compare lines.
std::string lineFeeds(std::string text) {
#ifdef _WIN32
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
#else
    return text;
#endif
}

}  // namespace

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string lastLine(const std::string& text) {
    std::string t = trimmed(text);
    std::size_t at = t.find_last_of('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

ToolRun runTool(const std::vector<std::string>& arguments, const std::string& folder) {
    // Files of their own for every run: under Wine a service that a run started may keep its
    // streams open for a while.
    static std::atomic<int> runs{0};
    const std::string run = std::to_string(runs++);
    ToolRun result = testsupport::runToEnd(toolPath(), arguments, folder + "/tool-stdout-" + run + ".txt",
                                           folder + "/tool-stderr-" + run + ".txt");
    result.out = lineFeeds(result.out);
    result.err = lineFeeds(result.err);
    return result;
}

#ifndef _WIN32
ToolRun runToolOnTerminal(const std::vector<std::string>& arguments) {
    const testsupport::ExecArguments argv(toolPath(), arguments);
    ToolRun result;
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return result;
    }
    if (pid == 0) {
        execve(argv.program(), argv.get(), environ);
        _exit(127);
    }
    // Read until the child has closed its side (EIO on Linux once the last writer is gone).
    char buffer[4096];
    for (;;) {
        ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;
        result.err.append(buffer, static_cast<std::size_t>(got));
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = testsupport::exitCodeOf(status);
    return result;
}
#endif

}  // namespace publishertest
