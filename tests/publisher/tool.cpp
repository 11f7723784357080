#include "tests/publisher/tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "base/unicode.h"
#include "platform/process.h"
#include "tests/support/env.h"

namespace publishertest {

namespace {

std::string toolPath() { return testsupport::hostPath(VK_RELEASE_TOOL); }

#ifndef _WIN32
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::vector<char*> argvOf(std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return pointers;
}
#endif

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
    const std::string outPath = folder + "/tool-stdout-" + run + ".txt";
    const std::string errPath = folder + "/tool-stderr-" + run + ".txt";
    ToolRun result;
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto create = [&](const std::string& path) {
        return CreateFileW(reinterpret_cast<LPCWSTR>(base::toUtf16(path)->c_str()), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = create(outPath);
    HANDLE err = create(errPath);
    EXPECT_NE(out, INVALID_HANDLE_VALUE) << outPath;
    EXPECT_NE(err, INVALID_HANDLE_VALUE) << errPath;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    std::u16string line = *base::toUtf16(platform::process::windowsCommandLine(toolPath(), arguments));
    BOOL started = CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(line.data()), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    CloseHandle(out);
    CloseHandle(err);
    EXPECT_TRUE(started) << GetLastError();
    if (!started) return result;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    result.exitCode = static_cast<int>(code);
#else
    std::vector<std::string> argv{toolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers = argvOf(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = exitCodeOf(status);
#endif
    result.out = lineFeeds(readAll(outPath));
    result.err = lineFeeds(readAll(errPath));
    return result;
}

#ifndef _WIN32
ToolRun runToolOnTerminal(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{toolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers = argvOf(argv);
    ToolRun result;
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return result;
    }
    if (pid == 0) {
        execve(pointers[0], pointers.data(), environ);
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
    result.exitCode = exitCodeOf(status);
    return result;
}
#endif

}  // namespace publishertest
