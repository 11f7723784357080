// The parts of platform::fs that do not depend on the platform: the back ends close a file's
// handle and name their path style (fs_internal.h).
#include "platform/fs.h"

#include <utility>

#include "platform/fs_internal.h"
#include "platform/path.h"

namespace platform::fs {

File::~File() {
    if (isOpen()) detail::closeHandle(handle_);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) detail::closeHandle(handle_);
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool File::isOpen() const { return handle_ != -1; }

std::string join(std::string_view a, std::string_view b) { return path::join(detail::nativeStyle, a, b); }
std::string clean(std::string_view p) { return path::clean(detail::nativeStyle, p); }
base::Result<std::string> relative(std::string_view base, std::string_view target) {
    return path::relative(detail::nativeStyle, base, target);
}
std::string baseName(std::string_view p) { return path::baseName(detail::nativeStyle, p); }
std::string parent(std::string_view p) { return path::parent(detail::nativeStyle, p); }

}  // namespace platform::fs
