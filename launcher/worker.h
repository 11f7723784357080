#pragma once
// The worker's way out: whatever `install` ends with, the window gets a result to show, the
// started game or an error for the error box.
#include <functional>

#include "base/error.h"
#include "platform/process.h"

namespace launcher {

using Work = std::function<base::Result<platform::process::Process>()>;

// The error of the exception being handled; only inside a catch block.
base::Error currentException();

// What `work` returned, or the error of what it threw: an exception that left the worker would
// end the process with no box and no exit code 1.
base::Result<platform::process::Process> outcomeOf(const Work& work);

}  // namespace launcher
