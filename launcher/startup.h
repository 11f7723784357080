#pragma once
// The worker's part of the startup, `install`: everything but the window and the Win32 entry
// (main_windows.cpp), portable so that it runs in the tests of both targets.
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace launcher {

// For a launcher at `executable` and the server `baseURL`: the update of the data folder beside
// it (update::start, with the built-in publisher key and `progress`), "Starting game", and the
// game's start.
base::Result<platform::process::Process> installBeside(const std::string& executable,
                                                       std::string_view baseURL);

// installBeside for this process's own executable and the built-in server.
base::Result<platform::process::Process> install();

}  // namespace launcher
