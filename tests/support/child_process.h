#pragma once
// A program that a test starts and may end at any moment, the way a power cut or a closed window
// ends the launcher: SIGKILL on Linux, TerminateProcess on Windows. Its standard output and error
// go to a file, which the test reads after its end.
//
//     testsupport::ChildProcess child(driver, {"run", key, url, root}, outputFile);
//     ... wait for a moment of interest ...
//     child.kill();
//     int code = child.wait();
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts `program` with `arguments`, standard input from the null device, standard output and
    // error into `outputFile` (created or emptied). A failure to start stops the test program.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& outputFile);
    // Kills a child that still runs and waits for it, so that no test leaves one behind.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Ends the child at once, wherever it is; it runs no code of its own afterwards.
    void kill();
#ifndef _WIN32
    // Asks the child to end (SIGTERM), so that a server can stop what it started itself.
    void terminate();
#endif
    // Waits at most `limit` for its end: its exit code (128 + the signal's number for a POSIX
    // child ended by a signal), or none when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::minutes(2));
    bool ended() const { return exitCode_.has_value(); }

private:
    std::intptr_t handle_ = -1;  // a pid, or a process HANDLE
    std::optional<int> exitCode_;
};

// The exit code that a killed child reports.
int killedExitCode();

// A program that a test ran to its end: its exit code (-1 when it did not start) and what it
// wrote to its standard output and error.
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` and waits for its end, however long it takes: standard input
// from the null device, standard output into `outputFile` and error into `errorFile` (each
// created or emptied), read back byte for byte. A failure to start fails the test.
ProgramRun runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& outputFile, const std::string& errorFile);

// The path of a program built into the build tree's bin folder, on either target
// ("vk_update_driver" becomes ".../bin/vk_update_driver.exe" under Wine).
std::string builtProgram(const std::string& name);

#ifndef _WIN32
// `program` and then `arguments`, as exec takes them: a null-terminated array that points into
// strings of its own.
class ExecArguments {
public:
    ExecArguments(const std::string& program, const std::vector<std::string>& arguments);
    ExecArguments(const ExecArguments&) = delete;
    ExecArguments& operator=(const ExecArguments&) = delete;

    const char* program() const { return pointers_[0]; }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// For a child between fork and exec, where only async-signal-safe calls may run because the test
// program has threads: `input` becomes standard input, `output` standard output and error, and
// every other descriptor is closed.
void takeStandardStreams(int input, int output);

// The exit code of a wait status, 128 + the signal's number for a child ended by a signal.
int exitCodeOf(int waitStatus);
#endif

}  // namespace testsupport
