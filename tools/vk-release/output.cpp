#include "tools/vk-release/output.h"

#include <utility>

namespace vkrelease {

namespace {

// A dot first, so that directory listings and globs of the served folder pass over it.
constexpr std::string_view temporaryPattern = ".incoming-*";

}  // namespace

StagedFile::StagedFile(platform::fs::File file) : file_(std::move(file)), tempPath_(file_.path()) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)), tempPath_(std::move(other.tempPath_)), placed_(other.placed_) {
    other.placed_ = true;
}

StagedFile::~StagedFile() {
    if (placed_) return;
    if (file_.isOpen()) (void)file_.close();
    (void)platform::fs::remove(tempPath_);
}

base::Result<StagedFile> StagedFile::create(const std::string& folder) {
    auto file = platform::fs::createTemp(folder, temporaryPattern);
    if (!file) return base::fail(file.error());
    return StagedFile(std::move(*file));
}

base::Status StagedFile::write(const void* data, std::size_t size) { return file_.write(data, size); }

base::Status StagedFile::finish(Access access) {
    if (auto flushed = file_.flush(); !flushed) return flushed;
    if (auto closed = file_.close(); !closed) return closed;
    return platform::fs::setAccess(tempPath_, access);
}

base::Status StagedFile::replace(const std::string& target, Access access) {
    if (auto finished = finish(access); !finished) return finished;
    if (auto renamed = platform::fs::rename(tempPath_, target); !renamed) return renamed;
    placed_ = true;
    return {};
}

base::Status StagedFile::placeNew(const std::string& target, Access access) {
    if (auto finished = finish(access); !finished) return finished;
    if (auto renamed = platform::fs::renameNew(tempPath_, target); !renamed) return renamed;
    placed_ = true;
    return {};
}

base::Status replaceFile(const std::string& target, std::string_view bytes, Access access) {
    auto staged = StagedFile::create(platform::fs::parent(target));
    if (!staged) return base::fail(staged.error());
    if (auto written = staged->write(bytes.data(), bytes.size()); !written) return written;
    return staged->replace(target, access);
}

base::Status createNewFile(const std::string& target, std::string_view bytes, Access access) {
    auto staged = StagedFile::create(platform::fs::parent(target));
    if (!staged) return base::fail(staged.error());
    if (auto written = staged->write(bytes.data(), bytes.size()); !written) return written;
    return staged->placeNew(target, access);
}

}  // namespace vkrelease
