#pragma once
// The session lock of the data folder, taken by every program that runs an update in it.
#include <string>

#include "base/error.h"

namespace update {

// Opens and locks "session.lock" in `root` for the rest of the process, so that a second launcher
// (or the publisher's headless install) stays out of the data folder meanwhile. A link, pipe or
// other special file at its name is refused, never followed or waited on. The error reads "close
// any other copy of Vor Kalimet and check folder permissions: " and its cause. Taken again for a
// folder whose lock this process holds, it succeeds at once.
base::Status holdSessionLock(const std::string& root);

}  // namespace update
