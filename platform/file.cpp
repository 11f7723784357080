// The members of File that do not depend on the platform: a back end only closes the handle.
#include <utility>

#include "platform/fs.h"

namespace platform::fs {

File::~File() {
    if (isOpen()) discard(handle_);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) discard(handle_);
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool File::isOpen() const { return handle_ != -1; }

}  // namespace platform::fs
