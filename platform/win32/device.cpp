#include "platform/device.h"

#include <windows.h>

#include "base/unicode.h"

namespace platform::device {

namespace {

using RtlIsDosDeviceNameU = ULONG(NTAPI*)(PCWSTR);

// Not in MinGW's import libraries, and documented only as an ntdll export: looked up once.
RtlIsDosDeviceNameU lookUp() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    FARPROC proc = GetProcAddress(ntdll, "RtlIsDosDeviceName_U");
    return reinterpret_cast<RtlIsDosDeviceNameU>(reinterpret_cast<void*>(proc));
}

}  // namespace

bool isDeviceName(std::string_view component) {
    static const RtlIsDosDeviceNameU test = lookUp();
    // Without the system's answer, or for a name no file can have, keep the stricter reading.
    if (test == nullptr) return true;
    std::optional<std::u16string> wide = base::toUtf16(component);
    if (!wide) return true;
    return test(reinterpret_cast<PCWSTR>(wide->c_str())) != 0;
}

}  // namespace platform::device
