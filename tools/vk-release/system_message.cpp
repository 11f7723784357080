/*
 * Turns a Windows error code into text through FormatMessageW, falling back to the number itself.
 */
#ifdef _WIN32
#include "tools/vk-release/system_message.h"

#include "base/unicode.h"

namespace vkrelease {

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER Windows allocates the text and stores its address in
    // buffer, hence the cast of &buffer and the LocalFree below.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text =
        length == 0 ? "error " + std::to_string(code)
                    : base::fromUtf16(std::u16string_view(reinterpret_cast<char16_t*>(buffer), length));
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace vkrelease
#endif
