#pragma once
// The system's own text for an error code, as the back ends put it in their errors.
#include <cstdint>
#include <string>

namespace testsupport {

// FormatMessageW on Windows, strerror on Linux, without the trailing line break; found at run
// time because Wine's texts are not Windows's.
std::string systemText(std::int64_t code);

}  // namespace testsupport
