#pragma once
// What the POSIX back ends of files and processes share: the system's messages and path errors.
#include <string>

#include "base/error.h"

namespace platform::posix {

// The system's own text for `code` (strerror_r), without trailing white space.
std::string systemMessage(int code);

// What the engine asks of an errno: whether the item is missing.
base::ErrorKind kindOf(int code);

// A system or path error for errno `code`, with its text and kind.
base::Error systemError(int code);
base::Error pathError(std::string op, std::string path, int code);

}  // namespace platform::posix
