/*
 * Starts other programs for the tests, with separate Windows and POSIX code chosen at compile
 * time. There are two ways in: runToEnd blocks until the program ends and hands back its output,
 * while a ChildProcess runs on beside the test, which kills it or waits for it. In a ChildProcess,
 * wait stores the exit code, and from then on the child counts as ended and is not signalled
 * again. Killing alone does not mark it as ended, so a wait has to follow. Both platforms report a
 * killed child with the same code, 137.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <memory>

#include "base/unicode.h"
#include "platform/process.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
// POSIX leaves it to the program to declare this variable; posix_spawn below gets it so that the
// child has the test's environment.
extern char** environ;
#endif

#include "tests/support/env.h"

namespace testsupport {

namespace {

// For failures that a constructor or helper can't return. It ends the whole test program, not just
// the current test.
[[noreturn]] void stop(const std::string& what) {
    std::fprintf(stderr, "testsupport: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

std::string builtProgram(const std::string& name) {
#ifdef _WIN32
    return hostPath(std::string(VK_BINARY_DIR) + "/bin/" + name + ".exe");
#else
    return std::string(VK_BINARY_DIR) + "/bin/" + name;
#endif
}

#ifdef _WIN32

namespace {

std::wstring wideOf(const std::string& text) {
    std::optional<std::u16string> wide = base::toUtf16(text);
    if (!wide) stop("a NUL inside " + text);
    // wchar_t has 16 bits on Windows, so the UTF-16 units carry over one to one.
    return std::wstring(wide->begin(), wide->end());
}

// Wine now and then fails a start with ERROR_INTERNAL_ERROR (1359) while other programs start and
// end around it; a test's child is started again a few times before that counts as a failure.
template <class Start>
BOOL startRetrying(Start start) {
    for (int attempt = 0;; ++attempt) {
        if (start()) return TRUE;
        // Attempts 0 to 4 make at most five starts, with pauses of 50, 100, 150 and 200 ms between
        // them. Any other error ends the loop at once. The error is read straight after the start,
        // before another call can replace it.
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4) return FALSE;
        Sleep(50 * (attempt + 1));
    }
}

std::optional<int> runAndWait(const std::string& program, const std::vector<std::string>& arguments,
                              const std::string& outputFile, const std::string& errorFile) {
    // TRUE makes the handles inheritable; without it the child could not use them as its standard
    // streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto create = [&](const std::string& path) {
        return CreateFileW(wideOf(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = create(outputFile);
    HANDLE err = create(errorFile);
    EXPECT_NE(out, INVALID_HANDLE_VALUE) << outputFile;
    EXPECT_NE(err, INVALID_HANDLE_VALUE) << errorFile;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed. With no separate program name given, the program is taken from the start of this
    // line.
    std::wstring line = wideOf(platform::process::windowsCommandLine(program, arguments));
    BOOL started = startRetrying([&] {
        return CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                              nullptr, &startup, &info);
    });
    // The child has its own copies by now, so these can go whether or not it started.
    CloseHandle(out);
    CloseHandle(err);
    EXPECT_TRUE(started) << GetLastError();
    // runToEnd turns this into an exit code of -1.
    if (!started) return std::nullopt;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

}  // namespace

int killedExitCode() { return 137; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& outputFile) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE output = CreateFileW(wideOf(outputFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE)
        stop("open the output of " + program);

    // Only these two handles reach the child: the scripted server's sockets must not.
    HANDLE inherited[] = {input, output};
    // The first call has no buffer and is there only to learn the size that the list needs.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        stop("handle list for " + program);
    }
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure. It goes together with
    // EXTENDED_STARTUPINFO_PRESENT below; without that flag the handle list would be ignored.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = output;
    startup.lpAttributeList = list;
    std::wstring line = wideOf(platform::process::windowsCommandLine(program, arguments));
    PROCESS_INFORMATION started{};
    const std::wstring wideProgram = wideOf(program);
    const BOOL ok = startRetrying([&] {
        return CreateProcessW(wideProgram.c_str(), line.data(), nullptr, nullptr, TRUE,
                              EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &started);
    });
    // Saved before the cleanup calls, which may change the last error.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    CloseHandle(output);
    CloseHandle(input);
    if (!ok) stop("start " + program + ": error " + std::to_string(error));
    // Only the process handle is kept, for kill, wait and the destructor.
    CloseHandle(started.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(started.hProcess);
}

ChildProcess::~ChildProcess() {
    if (!ended()) {
        kill();
        (void)wait();
    }
    // Closed even after wait has seen the end, since the process handle stays open until then.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void ChildProcess::kill() {
    // The exit code is handed over here, so a later wait returns 137. TerminateProcess does not
    // wait for the end itself.
    if (!ended()) TerminateProcess(reinterpret_cast<HANDLE>(handle_), static_cast<UINT>(killedExitCode()));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (ended()) return exitCode_;
    HANDLE process = reinterpret_cast<HANDLE>(handle_);
    // None means that the limit ran out first; the child stays as it was and can be waited for
    // again.
    if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    exitCode_ = static_cast<int>(code);
    return exitCode_;
}

#else

ExecArguments::ExecArguments(const std::string& program, const std::vector<std::string>& arguments)
    : strings_{program} {
    strings_.insert(strings_.end(), arguments.begin(), arguments.end());
    // Pointers are taken only once all strings are in place. Adding a string later could move the
    // others and leave the pointers dangling, which is also why the class can't be copied.
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

// dup2 leaves the new descriptors without the close-on-exec flag, so 0, 1 and 2 survive the exec.
// The last call then closes everything from 3 up, so nothing else that the test has open reaches
// the program.
void takeStandardStreams(int input, int output) {
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
}

int exitCodeOf(int waitStatus) {
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

namespace {

std::optional<int> runAndWait(const std::string& program, const std::vector<std::string>& arguments,
                              const std::string& outputFile, const std::string& errorFile) {
    const ExecArguments argv(program, arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order, so the test's own standard streams stay
    // untouched.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // Returns its error number directly and does not report through errno.
    const int rc = posix_spawn(&pid, argv.program(), &actions, nullptr, argv.get(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    return exitCodeOf(status);
}

}  // namespace

int killedExitCode() { return 128 + SIGKILL; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& outputFile) {
    // Close-on-exec keeps both descriptors out of programs that other threads start at the same
    // moment.
    const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || input < 0) stop("open the output of " + program + ": " + std::strerror(errno));
    // Built before the fork, because it allocates memory, which the child of a threaded program
    // must not do.
    const ExecArguments argv(program, arguments);

    const pid_t pid = ::fork();
    if (pid < 0) stop("fork: " + std::string(std::strerror(errno)));
    // execv comes back only when it fails. The child then leaves through _exit with 127, which
    // skips the exit handlers and buffered output copied from the test program.
    if (pid == 0) {
        takeStandardStreams(input, output);
        ::execv(argv.program(), argv.get());
        ::_exit(127);
    }
    ::close(output);
    ::close(input);
    handle_ = pid;
}

ChildProcess::~ChildProcess() {
    // The wait also collects the exit status, so no zombie process stays behind.
    if (!ended()) {
        kill();
        (void)wait();
    }
}

void ChildProcess::kill() {
    // Once wait has collected the child, the system may give its pid to another process, so no
    // signal is sent after that.
    if (!ended()) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (ended()) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Asks without blocking, about every 2 ms. The deadline is looked at only afterwards, so
        // even a limit of zero checks the child once.
        const pid_t done = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
        if (done == static_cast<pid_t>(handle_)) {
            exitCode_ = exitCodeOf(status);
            return exitCode_;
        }
        // An interrupted call falls through to the deadline and is tried again.
        if (done < 0 && errno != EINTR) stop("waitpid: " + std::string(std::strerror(errno)));
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

#endif

namespace {

std::string readBack(const std::string& path) {
    // Binary mode keeps line ends as the program wrote them. A file that can't be opened reads as
    // empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

ProgramRun runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& outputFile, const std::string& errorFile) {
    ProgramRun run;
    const std::optional<int> exitCode = runAndWait(program, arguments, outputFile, errorFile);
    if (!exitCode) return run;
    run.exitCode = *exitCode;
    // Read only after the program has ended, when its output is complete.
    run.out = readBack(outputFile);
    run.err = readBack(errorFile);
    return run;
}

}  // namespace testsupport
