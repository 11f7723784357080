#include "tools/vk-release/output.h"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "base/unicode.h"
#include "tools/vk-release/system_message.h"

namespace vkrelease {

namespace {

// A dot first, so that directory listings and globs of the served folder pass over it.
constexpr std::string_view temporaryPattern = ".incoming-*";

// No name holds a NUL byte; cut there, a path would name another file, or none.
base::Status refuseNul(const std::string& op, const std::string& path) {
    if (path.find('\0') == std::string::npos) return {};
#ifdef _WIN32
    return base::fail(base::Error::path(op, path, ERROR_INVALID_NAME, systemMessage(ERROR_INVALID_NAME)));
#else
    return base::fail(base::Error::path(op, path, EINVAL, std::strerror(EINVAL)));
#endif
}

#ifdef _WIN32
base::Result<std::wstring> wideOf(const std::string& op, const std::string& path) {
    if (base::Status refused = refuseNul(op, path); !refused) return base::fail(refused.error());
    std::u16string wide = base::toUtf16(path).value_or(u"");
    return std::wstring(wide.begin(), wide.end());
}
#endif

base::Status setAccess([[maybe_unused]] const std::string& path, [[maybe_unused]] Access access) {
#ifdef _WIN32
    // Windows keeps no such modes; the temporary is already writable and readable by its owner.
    return {};
#else
    const mode_t mode = access == Access::everyone ? 0644 : 0600;
    if (chmod(path.c_str(), mode) != 0) {
        const int code = errno;
        return base::fail(base::Error::path("chmod", path, code, std::strerror(code)));
    }
    return {};
#endif
}

// Renames without ever replacing: a hard link fails on an existing name, as MoveFileExW without
// MOVEFILE_REPLACE_EXISTING does.
base::Status renameNew(const std::string& from, const std::string& to) {
#ifdef _WIN32
    const base::Result<std::wstring> source = wideOf("rename", from);
    if (!source) return base::fail(source.error());
    const base::Result<std::wstring> target = wideOf("rename", to);
    if (!target) return base::fail(target.error());
    if (!MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        return base::fail(base::Error::path("rename", to, code, systemMessage(code)));
    }
    return {};
#else
    if (base::Status refused = refuseNul("link", to); !refused) return refused;
    if (link(from.c_str(), to.c_str()) != 0) {
        const int code = errno;
        return base::fail(base::Error::path("link", to, code, std::strerror(code)));
    }
    // The file has its name; a temporary name left over would only be untidy.
    (void)platform::fs::remove(from);
    return {};
#endif
}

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
    return setAccess(tempPath_, access);
}

base::Status StagedFile::replace(const std::string& target, Access access) {
    if (auto finished = finish(access); !finished) return finished;
    if (auto renamed = platform::fs::rename(tempPath_, target); !renamed) return renamed;
    placed_ = true;
    return {};
}

base::Status StagedFile::placeNew(const std::string& target, Access access) {
    if (auto finished = finish(access); !finished) return finished;
    if (auto renamed = renameNew(tempPath_, target); !renamed) return renamed;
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
