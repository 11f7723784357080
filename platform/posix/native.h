#pragma once
// What the POSIX back ends of files and processes share: the system's messages and path errors.
#include <string>

#include "base/error.h"

namespace platform::posix {

// The system's own text for `code` (strerror_r), without trailing white space.
std::string systemMessage(int code);

base::Error pathError(std::string op, std::string path, int code);

}  // namespace platform::posix
