// The program's own arguments and standard error, for console programs. A file of its own, so that
// only the programs that ask for their command line link shell32.
// windows.h first: shellapi.h builds on its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/process.h"
#include "platform/win32/native.h"

namespace platform::process {

std::vector<std::string> arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    const win32::Owned<win32::LocalMemory<LPWSTR>> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
    for (int i = 1; wide.valid() && i < count; ++i) out.push_back(win32::narrow(wide.get()[i]));
    return out;
}

bool standardErrorIsTerminal() {
    // _isatty also holds for the NUL device; only a console has a console mode.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace platform::process
