#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/fs_listing.h"
#include "platform/path.h"
#include "platform/posix/native.h"

namespace platform::fs {

const char separator = '/';

namespace {

constexpr path::Style style = path::Style::posix;
constexpr int temporaryAttempts = 10000;

using posix::pathError;
using posix::systemMessage;

template <class Call>
auto retryInterrupted(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

Info infoOf(const struct stat& st) {
    Info info;
    info.size = st.st_size;
    if (S_ISREG(st.st_mode)) {
        info.kind = Kind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = Kind::folder;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = Kind::link;
    } else {
        info.kind = Kind::other;
    }
    return info;
}

int openFlags(Mode mode) {
    switch (mode) {
        case Mode::readOnly:
            return O_RDONLY;
        case Mode::readWriteCreateTruncate:
            return O_RDWR | O_CREAT | O_TRUNC;
        case Mode::writeCreateTruncate:
            return O_WRONLY | O_CREAT | O_TRUNC;
        case Mode::appendExisting:
            return O_WRONLY | O_APPEND;
    }
    return O_RDONLY;
}

mode_t permissions(Mode mode) { return mode == Mode::writeCreateTruncate ? 0600 : 0666; }

bool holdsSeparator(std::string_view name) { return name.find('/') != std::string_view::npos; }

}  // namespace

base::Result<std::string> executablePath() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return base::fail(pathError("readlink", "/proc/self/exe", errno));
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

base::Status createFolders(const std::string& path) {
    if (base::Result<Info> info = status(path)) {
        if (info->kind == Kind::folder) return {};
        return base::fail(pathError("mkdir", path, ENOTDIR));
    }
    std::string_view up = path::writtenParent(style, path);
    if (!up.empty()) {
        if (base::Status made = createFolders(std::string(up)); !made) return made;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        int code = errno;
        // Someone else made it meanwhile, or the path ends in "..": what counts is a folder there.
        if (base::Result<Info> info = status(path); info && info->kind == Kind::folder) return {};
        return base::fail(pathError("mkdir", path, code));
    }
    return {};
}

base::Result<Info> status(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::fail(pathError("stat", path, errno));
    return infoOf(st);
}

base::Result<Info> linkStatus(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::fail(pathError("lstat", path, errno));
    return infoOf(st);
}

File::~File() {
    if (isOpen()) ::close(static_cast<int>(handle_));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool File::isOpen() const { return handle_ != -1; }

base::Result<std::size_t> File::read(void* buffer, std::size_t size) {
    if (!isOpen()) return base::fail(pathError("read", path_, EBADF));
    ssize_t n = retryInterrupted([&] { return ::read(static_cast<int>(handle_), buffer, size); });
    if (n < 0) return base::fail(pathError("read", path_, errno));
    return static_cast<std::size_t>(n);
}

base::Status File::write(const void* buffer, std::size_t size) {
    if (!isOpen()) return base::fail(pathError("write", path_, EBADF));
    const char* next = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = retryInterrupted([&] { return ::write(static_cast<int>(handle_), next, size); });
        if (n < 0) return base::fail(pathError("write", path_, errno));
        // A write that takes nothing would loop for ever; the system gave no reason, so call it EIO.
        if (n == 0) return base::fail(pathError("write", path_, EIO));
        next += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

// Large enough that the calls cost nothing beside the bytes, small enough to stay in the cache.
constexpr std::size_t copyBuffer = 64 * 1024;
// One call of copy_file_range moves at most this much, so that no call runs for long.
constexpr std::size_t kernelChunk = std::size_t{64} << 20;

base::Status copyThroughBuffer(File& from, File& to) {
    const std::unique_ptr<char[]> buffer(new char[copyBuffer]);
    for (;;) {
        base::Result<std::size_t> got = from.read(buffer.get(), copyBuffer);
        if (!got) return base::fail(got.error());
        if (*got == 0) return {};
        if (base::Status written = to.write(buffer.get(), *got); !written) return written;
    }
}

}  // namespace

base::Status File::copyTo(File& to) {
    if (!isOpen()) return base::fail(pathError("read", path_, EBADF));
    if (!to.isOpen()) return base::fail(pathError("write", to.path_, EBADF));
    bool copiedAny = false;
    for (;;) {
        const ssize_t n = retryInterrupted([&] {
            return ::copy_file_range(static_cast<int>(handle_), nullptr, static_cast<int>(to.handle_),
                                     nullptr, kernelChunk, 0);
        });
        if (n == 0 && copiedAny) return {};
        if (n <= 0) break;
        copiedAny = true;
    }
    // A call that the system refuses (another file system, an old kernel), a file that reads as
    // empty to the kernel's copy although it is not (/proc), or a failure: the buffer goes on from
    // where the kernel stopped, and either finds the end at once or meets the failure as a read
    // or a write of the file that it belongs to.
    return copyThroughBuffer(*this, to);
}

base::Status File::flush() {
    if (!isOpen()) return base::fail(pathError("sync", path_, EBADF));
    if (retryInterrupted([&] { return ::fsync(static_cast<int>(handle_)); }) != 0) {
        return base::fail(pathError("sync", path_, errno));
    }
    return {};
}

base::Status File::close() {
    if (!isOpen()) return base::fail(pathError("close", path_, EBADF));
    // Linux frees the descriptor even when close fails, so it is never closed twice.
    int fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0) return base::fail(pathError("close", path_, errno));
    return {};
}

base::Result<File> open(const std::string& path, Mode mode) {
    int fd = retryInterrupted(
        [&] { return ::open(path.c_str(), openFlags(mode) | O_CLOEXEC, permissions(mode)); });
    if (fd < 0) return base::fail(pathError("open", path, errno));
    File file;
    file.handle_ = fd;
    file.path_ = path;
    return file;
}

base::Result<File> createTemp(const std::string& folder, std::string_view pattern) {
    if (holdsSeparator(pattern)) return base::fail(pathError("createtemp", join(folder, pattern), EINVAL));
    std::string name;
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        name = join(folder, path::temporaryName(pattern, path::randomNumber()));
        int fd = retryInterrupted(
            [&] { return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
        if (fd >= 0) {
            File file;
            file.handle_ = fd;
            file.path_ = name;
            return file;
        }
        if (errno != EEXIST) return base::fail(pathError("createtemp", name, errno));
    }
    return base::fail(pathError("createtemp", name, EEXIST));
}

base::Result<std::string> createTempFolder(const std::string& parent, std::string_view prefix) {
    if (holdsSeparator(prefix)) return base::fail(pathError("mkdir", join(parent, prefix), EINVAL));
    std::string name;
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        name = join(parent, std::string(prefix) + std::to_string(path::randomNumber()));
        if (::mkdir(name.c_str(), 0700) == 0) return name;
        if (errno != EEXIST) return base::fail(pathError("mkdir", name, errno));
    }
    return base::fail(pathError("mkdir", name, EEXIST));
}

base::Status rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return base::fail(pathError("rename", from + " " + to, errno));
    return {};
}

base::Status flushFolder(const std::string& path) {
    int fd = retryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return base::fail(pathError("open", path, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (retryInterrupted([&] { return ::fsync(fd); }) != 0) return base::fail(pathError("sync", path, errno));
    return {};
}

base::Status remove(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    int unlinkError = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    int rmdirError = errno;
    // unlink of a folder fails with EISDIR or EPERM, while rmdir of anything else fails with
    // ENOTDIR: that tells which of the two errors is the real one.
    return base::fail(pathError("remove", path, rmdirError == ENOTDIR ? unlinkError : rmdirError));
}

namespace detail {

base::Result<std::vector<Entry>> readFolder(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return base::fail(pathError("open", path, errno));
    struct Closer {
        DIR* folder;
        ~Closer() { ::closedir(folder); }
    } closer{folder};
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(folder);
        if (item == nullptr) {
            if (errno != 0) return base::fail(pathError("readdir", path, errno));
            break;
        }
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        base::Result<Info> info = ::fstatat(::dirfd(folder), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                                      ? base::Result<Info>(infoOf(st))
                                      : base::fail(pathError("lstat", join(path, name), errno));
        entries.push_back(Entry{std::move(name), std::move(info)});
    }
    return entries;
}

}  // namespace detail

std::string join(std::string_view a, std::string_view b) { return path::join(style, a, b); }
std::string clean(std::string_view p) { return path::clean(style, p); }
base::Result<std::string> relative(std::string_view base, std::string_view target) {
    return path::relative(style, base, target);
}
std::string baseName(std::string_view p) { return path::baseName(style, p); }
std::string parent(std::string_view p) { return path::parent(style, p); }

}  // namespace platform::fs
