#pragma once
// What the Win32 back ends of files and processes share: wide paths and the system's messages.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::win32 {

// The system's own text for `code` (FormatMessageW), without the trailing line break.
std::string systemMessage(DWORD code);

base::Error pathError(std::string op, std::string path, DWORD code);

// UTF-16 of `text`, for the wide-character functions; fails on a NUL byte, which no name holds.
base::Result<std::wstring> wide(std::string_view op, const std::string& text);
// As wide(), for a file name: long absolute paths get their extended-length form first.
base::Result<std::wstring> widePath(std::string_view op, const std::string& path);

std::string narrow(std::wstring_view text);

// Closes a handle when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() {
        if (valid()) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace platform::win32
