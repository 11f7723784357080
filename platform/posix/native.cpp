#include "platform/posix/native.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::posix {

namespace {

// strerror_r comes in a GNU and an XSI form; both end here.
[[maybe_unused]] const char* messageText(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* messageText(const char* text, const char*) { return text; }

}  // namespace

std::string systemMessage(int code) {
    char buffer[256] = {};
    std::string text = messageText(strerror_r(code, buffer, sizeof buffer), buffer);
    while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.pop_back();
    return text;
}

base::ErrorKind kindOf(int code) {
    return code == ENOENT ? base::ErrorKind::notFound : base::ErrorKind::other;
}

base::Error systemError(int code) { return base::Error::system(code, systemMessage(code), kindOf(code)); }

base::Error pathError(std::string op, std::string path, int code) {
    return base::Error::path(std::move(op), std::move(path), code, systemMessage(code), kindOf(code));
}

}  // namespace platform::posix
