#include "platform/win32/native.h"

#include "base/unicode.h"
#include "platform/path.h"

namespace platform::win32 {

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return "system error " + std::to_string(code);
    std::string text = narrow(std::wstring_view(buffer, length));
    ::LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

base::Error pathError(std::string op, std::string path, DWORD code) {
    return base::Error::path(std::move(op), std::move(path), code, systemMessage(code));
}

base::Result<std::wstring> wide(std::string_view op, const std::string& text) {
    std::optional<std::u16string> utf16 = base::toUtf16(text);
    if (!utf16) return base::fail(pathError(std::string(op), text, ERROR_INVALID_NAME));
    return std::wstring(utf16->begin(), utf16->end());
}

base::Result<std::wstring> widePath(std::string_view op, const std::string& path) {
    base::Result<std::wstring> converted = wide(op, path::extendedLength(path));
    if (!converted) return base::fail(pathError(std::string(op), path, ERROR_INVALID_NAME));
    return converted;
}

std::string narrow(std::wstring_view text) {
    return base::fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace platform::win32
