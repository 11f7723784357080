#pragma once
// The system's own test for device names such as "con.txt": RtlIsDosDeviceName_U on Windows.
#include <string_view>

namespace platform::device {

// Asked for one path component (UTF-8) whose part before its first '.', trailing spaces removed,
// is a reserved device name, but which goes on after that part (an extension or trailing spaces).
// True when the system opens such a name as a device. Windows asks RtlIsDosDeviceName_U of
// ntdll.dll, looked up at run time; where there is no such test, the answer is true, as
// Windows 10 treats these names.
bool isDeviceName(std::string_view component);

}  // namespace platform::device
