#pragma once
// The portable steps of the startup. `install` (main_windows.cpp) runs them around the session
// lock, which is a Win32 file handle and so lives beside the window code.
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace launcher {

// The data folder "VorKalimetData" beside `executable` (the launcher's own path), created with
// its parents when missing. Anything there that is not a plain folder, a link or junction to a
// folder included, is "invalid installation directory".
base::Result<std::string> prepareDataFolder(const std::string& executable);

// Everything after the lock: the HTTP client, the publisher key, the installer context for the
// data folder `root` and the server `baseURL`, the update, "Starting game" and the game's start.
base::Result<platform::process::Process> play(const std::string& root, std::string_view baseURL);

}  // namespace launcher
