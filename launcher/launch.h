#pragma once
// Starting the installed game: the display settings go on its command line only on its first
// start through the launcher, which the marker "display-initialized" records.
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace launcher {

// Starts the game at `game` (a full path) from its own folder, without waiting for it; `root` is
// the data folder that holds the first-run marker.
base::Result<platform::process::Process> launch(const std::string& game, const std::string& root);

}  // namespace launcher
