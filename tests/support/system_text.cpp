/*
 * Asks the running system for the message of an error code and returns it as UTF-8 without
 * trailing line breaks or spaces.
 */
#include "tests/support/system_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

namespace testsupport {

std::string systemText(std::int64_t code) {
#ifdef _WIN32
    wchar_t* buffer = nullptr;
    // The system allocates the buffer itself and stores its address through the cast pointer; a
    // length of 0 means failure and leaves the text empty.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0) {
        // This first call only measures; the second one writes.
        int bytes =
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr,
                            nullptr);
        LocalFree(buffer);
    }
#else
    std::string text = std::strerror(static_cast<int>(code));
#endif
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace testsupport
