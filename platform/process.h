#pragma once
// Starting a program and waiting for it: CreateProcessW on Windows, fork and exec on Linux.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::process {

// A started program. Move-only; dropping it neither waits nor stops the program.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool valid() const;
    // Waits until the program ends and returns its exit code (128 + the signal's number for a
    // POSIX program ended by a signal). A program is waited for once: afterwards valid() is false.
    base::Result<int> wait();

private:
    friend base::Result<Process> start(const std::string&, const std::vector<std::string>&,
                                       const std::string&);
    std::intptr_t handle_ = -1;  // a process HANDLE, or a pid
};

// Starts `program` with `arguments` in `workingFolder`, with this process's environment, the null
// device as standard input, output and error, and no other inherited handle. It does not wait.
// No shell is involved. On Windows the command line is windowsCommandLine(program, arguments).
base::Result<Process> start(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& workingFolder);

// The program and its arguments joined by the Windows quoting rules (those of
// CommandLineToArgvW): an argument that is empty or holds a space, a tab or a quote is quoted.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& arguments);

// The arguments of this program after its name, as UTF-8: on Windows from its wide command line,
// whatever the console's code page; elsewhere `argv` as given.
std::vector<std::string> arguments(int argc, char** argv);

// Whether this program's standard error is a terminal (on Windows a console, never the NUL device).
bool standardErrorIsTerminal();

}  // namespace platform::process
