#pragma once
// The system's own text for a Windows error code, for the tool's errors on Windows.
#ifdef _WIN32
#include <windows.h>

#include <string>

namespace vkrelease {

// FormatMessageW's text without its trailing line break; "error <code>" when the system has none.
std::string systemMessage(DWORD code);

}  // namespace vkrelease
#endif
