#include "platform/win32/native.h"

#include <optional>

#include "base/unicode.h"
#include "platform/path.h"

namespace platform::win32 {

namespace {

// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH.
constexpr DWORD notFoundCodes[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH};

}  // namespace

std::optional<std::string> messageText(DWORD code, HMODULE module) {
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is where the system puts its text.
    Owned<LocalMemory<wchar_t>> buffer;
    const DWORD length =
        ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
    if (length == 0 || !buffer.valid()) return std::nullopt;
    std::string text = narrow(std::wstring_view(buffer.get(), length));
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::string systemMessage(DWORD code, HMODULE module, std::span<const KnownText> known) {
    if (std::optional<std::string> text = messageText(code, module)) return *text;
    for (const KnownText& own : known) {
        if (own.code == code) return own.text;
    }
    return "system error " + std::to_string(code);
}

base::ErrorKind kindOf(DWORD code) {
    for (const DWORD missing : notFoundCodes) {
        if (code == missing) return base::ErrorKind::notFound;
    }
    return base::ErrorKind::other;
}

base::Error systemError(DWORD code, HMODULE module, std::span<const KnownText> known) {
    return base::Error::system(code, systemMessage(code, module, known), kindOf(code));
}

base::Error pathError(std::string op, std::string path, DWORD code) {
    return base::Error::path(std::move(op), std::move(path), code, systemMessage(code), kindOf(code));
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
