#pragma once
// The Windows support of the back ends, in one place: UTF-16 conversion, the system's message
// for an error code and the errors made from it, and the owner of a handle. The same failure
// reads the same whichever back end met it.
#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace platform::win32 {

// The system's own text for `code` (FormatMessageW, from `module`'s table first when one is
// given) with its trailing white space cut, or none when neither has a text for it.
std::optional<std::string> messageText(DWORD code, HMODULE module = nullptr);
// A text of ours for a code, where a module's table may be missing (Wine ships few of them).
struct KnownText {
    DWORD code;
    const char* text;
};
// messageText, else the text that `known` holds for the code, else "system error <code>".
std::string systemMessage(DWORD code, HMODULE module = nullptr, std::span<const KnownText> known = {});

// What the engine asks of a system error code: whether the item is missing.
base::ErrorKind kindOf(DWORD code);

// A system or path error for `code`, with the system's text (as systemMessage finds it) and the
// code's kind.
base::Error systemError(DWORD code, HMODULE module = nullptr, std::span<const KnownText> known = {});
base::Error pathError(std::string op, std::string path, DWORD code);

// UTF-16 of `text`, for the wide-character functions; fails on a NUL byte, which no name holds.
base::Result<std::wstring> wide(std::string_view op, const std::string& text);
// As wide(), for a file name: long absolute paths get their extended-length form first.
base::Result<std::wstring> widePath(std::string_view op, const std::string& path);

std::string narrow(std::wstring_view text);

// Owns one handle of the kind that `Traits` names and closes it when it goes.
template <class Traits>
class Owned {
public:
    using Value = typename Traits::Value;
    Owned() = default;
    explicit Owned(Value value) : value_(value) {}
    ~Owned() { reset(); }
    Owned(Owned&& other) noexcept : value_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = other.release();
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    bool valid() const { return Traits::valid(value_); }
    Value get() const { return value_; }
    // Where a function that makes the handle puts it (an out parameter); what was owned goes first.
    Value* out() {
        reset();
        return &value_;
    }
    // Hands the handle on; this owner no longer closes it.
    Value release() { return std::exchange(value_, Traits::none()); }
    void reset() {
        if (valid()) Traits::close(value_);
        value_ = Traits::none();
    }

private:
    Value value_ = Traits::none();
};

// CreateFileW and the like fail with INVALID_HANDLE_VALUE, others with null: neither is closed.
struct KernelHandle {
    using Value = HANDLE;
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static bool valid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
    static void close(HANDLE handle) { ::CloseHandle(handle); }
};

// A listing of FindFirstFileExW, ended with FindClose.
struct FindHandle {
    using Value = HANDLE;
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static bool valid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE; }
    static void close(HANDLE handle) { ::FindClose(handle); }
};

// Memory that the system allocated for the caller (FormatMessageW, CommandLineToArgvW).
template <class T>
struct LocalMemory {
    using Value = T*;
    static T* none() { return nullptr; }
    static bool valid(T* memory) { return memory != nullptr; }
    static void close(T* memory) { ::LocalFree(memory); }
};

using Handle = Owned<KernelHandle>;
using Search = Owned<FindHandle>;

}  // namespace platform::win32
