/*
 * Implements file and folder operations with POSIX calls, turning errno into error results. A File
 * owns one descriptor, and its reads, writes and copies all move that descriptor's position. A
 * Folder holds an open directory, and its operations resolve names against that descriptor, so
 * they keep to the same directory even if its path is later renamed or replaced. Opens that must
 * yield a regular file go through checkedRegular, which examines the descriptor rather than the
 * name. Temporary names and renameNew rely on the system refusing a name that is taken, not on a
 * look beforehand.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/fs_internal.h"
#include "platform/path.h"
#include "platform/posix/native.h"

namespace platform::fs {

const char separator = '/';

namespace {

constexpr path::Style style = path::Style::posix;
// Bounds the search for a free temporary name, so that a folder full of taken names ends in EEXIST
// rather than an endless loop.
constexpr int temporaryAttempts = 10000;

using posix::pathError;
using posix::systemError;

// Repeats a call only while it fails with EINTR. Any other result comes back with errno untouched,
// so the caller can read it straight away. The call must report failure as -1.
template <class Call>
auto retryInterrupted(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// Kind::link can come only from a stat made without following links; after a plain stat the mode
// is that of the target.
Info infoOf(const struct stat& st) {
    Info info;
    info.size = st.st_size;
    info.links = static_cast<std::int64_t>(st.st_nlink);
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

// O_EXCL in the two CreateNew modes makes an existing name fail with EEXIST, while appendExisting
// has no O_CREAT, so a missing file fails with ENOENT.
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
        case Mode::writeCreateNew:
            return O_WRONLY | O_CREAT | O_EXCL;
        case Mode::readWriteCreateNew:
            return O_RDWR | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

// Matters only when the open creates the file, and the umask still applies: with umask 022, 0666
// becomes 0644, while 0600 stays private to the owner.
mode_t permissions(Mode mode) {
    return mode == Mode::writeCreateTruncate || mode == Mode::writeCreateNew ? 0600 : 0666;
}

// The flags that keep an open from following a link at the name or waiting on a pipe.
constexpr int checkedOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The result of an open with checkedOpen: O_NOFOLLOW refuses a link at the name with ELOOP, and
// an open descriptor is used only once fstat shows a regular file (it is closed otherwise).
base::Result<int> checkedRegular(int fd, int openError, const std::string& path, std::string_view op) {
    if (fd < 0) {
        if (openError == ELOOP) return base::fail(notRegular(op, path));
        return base::fail(pathError(std::string(op), path, openError));
    }
    struct stat st;
    const bool examined = ::fstat(fd, &st) == 0;
    // Saved before the close below, which may overwrite errno.
    const int statError = errno;
    // On success the descriptor passes to the caller, who must close it.
    if (examined && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    if (!examined) return base::fail(pathError(std::string(op), path, statError));
    return base::fail(notRegular(op, path));
}

bool holdsSeparator(std::string_view name) { return name.find('/') != std::string_view::npos; }

}  // namespace

// readlink neither terminates its result nor reports that it cut it, so a completely filled buffer
// counts as too small. A path of 300 bytes first fills all 256, then fits when the buffer has
// grown to 512.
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

// Makes the missing parents first by recursion, which ends at an existing folder or at a path with
// no written parent. With only "a" present, "a/b/c" makes "a/b" and then "a/b/c". Folders made
// before a failure stay.
base::Status createFolders(const std::string& path) {
    // status follows links, so a link to a folder is accepted as one. When status fails for
    // whatever reason, the steps below go on, and mkdir reports the error that counts.
    if (base::Result<Info> info = status(path)) {
        if (info->kind == Kind::folder) return {};
        return base::fail(pathError("mkdir", path, ENOTDIR));
    }
    std::string_view up = path::writtenParent(style, path);
    if (!up.empty()) {
        if (base::Status made = createFolders(std::string(up)); !made) return made;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        // Kept because the status call below can change errno, and the error to report is mkdir's.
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

// Describes a link itself, where status describes what it points to; a dangling link therefore
// succeeds here and fails there.
base::Result<Info> linkStatus(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::fail(pathError("lstat", path, errno));
    return infoOf(st);
}

void detail::closeHandle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

// May return fewer bytes than asked for before the end of the file; for a non-zero size, 0 means
// the end. Callers that need a full buffer must loop.
base::Result<std::size_t> File::read(void* buffer, std::size_t size) {
    if (!isOpen()) return base::fail(pathError("read", path_, EBADF));
    ssize_t n = retryInterrupted([&] { return ::read(static_cast<int>(handle_), buffer, size); });
    if (n < 0) return base::fail(pathError("read", path_, errno));
    return static_cast<std::size_t>(n);
}

base::Status File::seek(std::int64_t offset) {
    if (!isOpen()) return base::fail(pathError("seek", path_, EBADF));
    if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
        return base::fail(pathError("seek", path_, errno));
    return {};
}

// Loops because the system may take only part: if 4 of 10 bytes go out, next moves on by 4 and 6
// remain. After an error some bytes may already be in the file. A size of 0 succeeds without a
// system call.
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

// Starts at the current position of both files and stops at the first read of 0 bytes.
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

// Copies from this file's current position to its end, writing at the current position of the
// other. Neither file is rewound first, and a failure may leave part of the data written.
base::Status File::copyTo(File& to) {
    if (!isOpen()) return base::fail(pathError("read", path_, EBADF));
    if (!to.isOpen()) return base::fail(pathError("write", to.path_, EBADF));
    bool copiedAny = false;
    for (;;) {
        // The null offsets make the kernel use and advance both descriptors' own positions; that
        // is what lets copyThroughBuffer carry on without a seek.
        const ssize_t n = retryInterrupted([&] {
            return ::copy_file_range(static_cast<int>(handle_), nullptr, static_cast<int>(to.handle_),
                                     nullptr, kernelChunk, 0);
        });
        // A 0 counts as the end only after some bytes were copied; a 0 on the first call is left
        // to the buffer to confirm.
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

// Returns once fsync has pushed the file's data to the device. The entry in its folder is a
// separate matter, for flushFolder.
base::Status File::flush() {
    if (!isOpen()) return base::fail(pathError("sync", path_, EBADF));
    if (retryInterrupted([&] { return ::fsync(static_cast<int>(handle_)); }) != 0) {
        return base::fail(pathError("sync", path_, errno));
    }
    return {};
}

// An error here can be a write that failed late, so it is worth checking after writing. The handle
// is given up before the call, so the File counts as closed even when close fails, and a second
// close gives EBADF.
base::Status File::close() {
    if (!isOpen()) return base::fail(pathError("close", path_, EBADF));
    // Linux frees the descriptor even when close fails, so it is never closed twice.
    int fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0) return base::fail(pathError("close", path_, errno));
    return {};
}

// Follows links and accepts whatever kind of file the system will open; openRegular and
// Folder::openFile are the stricter ways in.
base::Result<File> open(const std::string& path, Mode mode) {
    int fd = retryInterrupted(
        [&] { return ::open(path.c_str(), openFlags(mode) | O_CLOEXEC, permissions(mode)); });
    if (fd < 0) return base::fail(pathError("open", path, errno));
    File file;
    file.handle_ = fd;
    file.path_ = path;
    return file;
}

base::Result<File> openRegular(const std::string& path) {
    const int fd = retryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | checkedOpen); });
    base::Result<int> checked = checkedRegular(fd, errno, path, "open");
    if (!checked) return base::fail(checked.error());
    File file;
    file.handle_ = *checked;
    file.path_ = path;
    return file;
}

// Creates the file if it is missing and takes an exclusive flock without waiting, so a lock held
// elsewhere fails at once. The lock belongs to the open descriptor: it lasts as long as the
// returned File stays open, and closing that releases it. The file itself stays behind.
base::Result<File> lockFile(const std::string& path) {
    // Read and write: on a pipe that opens at once, where write-only would wait or fail oddly.
    const int fd =
        retryInterrupted([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | checkedOpen, 0644); });
    const int openError = errno;
    // ELOOP is let through so that checkedRegular can report a link as not regular; other open
    // failures return here as the bare system error.
    if (fd < 0 && openError != ELOOP) return base::fail(systemError(openError));
    base::Result<int> checked = checkedRegular(fd, openError, path, "open");
    if (!checked) return base::fail(checked.error());
    File file;
    file.handle_ = *checked;
    file.path_ = path;
    if (retryInterrupted([&] { return ::flock(*checked, LOCK_EX | LOCK_NB); }) != 0) {
        const int code = errno;
        return base::fail(systemError(code));
    }
    return file;
}

// Asks the descriptor, so the answer is about the open file even if its name has since been
// removed or given to another.
base::Result<Info> File::status() const {
    if (!isOpen()) return base::fail(pathError("fstat", path_, EBADF));
    struct stat st;
    if (::fstat(static_cast<int>(handle_), &st) != 0) return base::fail(pathError("fstat", path_, errno));
    return infoOf(st);
}

// Compares device and inode numbers, so two hard links to one file are the same, while a symbolic
// link differs from its target. A name that cannot be examined gives false, so false does not
// prove that there are two files.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    if (::lstat(a.c_str(), &first) != 0 || ::lstat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// --- Folder ---

struct Folder::Held {
    // Owned: closed when the Held goes, and Folder keeps its Held through a unique_ptr, so moving
    // a Folder never closes the descriptor twice.
    int fd;
    ~Held() { ::close(fd); }
};

// A default-made or moved-from Folder holds no descriptor, and the methods use held_ without a
// test, so call them only on one that open or openFolders returned.
Folder::Folder() = default;
Folder::~Folder() = default;
Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept = default;

// O_NOFOLLOW refuses a link only at the last name of the path; links in earlier names are still
// followed.
base::Result<Folder> Folder::open(const std::string& path) {
    const int fd = retryInterrupted(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return base::fail(pathError("open", path, errno));
    Folder folder;
    folder.path_ = path;
    folder.held_ = std::unique_ptr<Held>(new Held{fd});
    return folder;
}

// Walks down one name at a time, opening each folder relative to the one before and making it if
// missing. No step follows a link, which one open of the whole path would do for the names in the
// middle. "a//b/." opens a and then b. Folders made before a failure stay.
base::Result<Folder> Folder::openFolders(std::string_view relative) const {
    Folder at;
    at.path_ = path_;
    int current = held_->fd;
    std::unique_ptr<Held> step;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string name(relative.substr(start, end - start));
        // For the last name end is the size, so start becomes size + 1 and ends the loop.
        start = end + 1;
        if (name.empty() || name == ".") continue;
        at.path_ = join(at.path_, name);
        auto openStep = [&] {
            return retryInterrupted([&] {
                return ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            });
        };
        int fd = openStep();
        // Made only when missing; then opened again, still without following a link.
        if (fd < 0 && errno == ENOENT) {
            // EEXIST means that something took the name since the first try; the second open
            // decides whether it is a folder.
            if (::mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) {
                return base::fail(pathError("mkdir", at.path_, errno));
            }
            fd = openStep();
        }
        if (fd < 0) return base::fail(pathError("open", at.path_, errno));
        // Replacing step closes the previous folder, which is no longer needed once its child is
        // open. current only borrows the descriptor, so it must be updated along with it.
        step = std::unique_ptr<Held>(new Held{fd});
        current = fd;
    }
    // When no name was opened, as for "" or ".", the result gets a duplicate of this folder's
    // descriptor, so that each Folder closes its own.
    at.held_ =
        step ? std::move(step) : std::unique_ptr<Held>(new Held{::fcntl(held_->fd, F_DUPFD_CLOEXEC, 0)});
    if (at.held_->fd < 0) return base::fail(pathError("open", path_, errno));
    return at;
}

base::Result<Info> Folder::status(std::string_view name) const {
    const std::string item(name);
    struct stat st;
    if (::fstatat(held_->fd, item.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return base::fail(pathError("lstat", join(path_, item), errno));
    return infoOf(st);
}

// Opens with the checkedOpen flags in addition to those of the mode, so a link at the name is
// refused, and something other than a regular file is closed again and reported.
base::Result<File> Folder::openFile(std::string_view name, Mode mode) const {
    const std::string item(name);
    const std::string full = join(path_, item);
    const int fd = retryInterrupted(
        [&] { return ::openat(held_->fd, item.c_str(), openFlags(mode) | checkedOpen, permissions(mode)); });
    base::Result<int> checked = checkedRegular(fd, errno, full, "open");
    if (!checked) return base::fail(checked.error());
    File file;
    file.handle_ = *checked;
    file.path_ = full;
    return file;
}

// With no flags unlinkat does not remove folders, unlike fs::remove; a link is removed itself, not
// its target.
base::Status Folder::remove(std::string_view name) const {
    const std::string item(name);
    if (::unlinkat(held_->fd, item.c_str(), 0) != 0)
        return base::fail(pathError("remove", join(path_, item), errno));
    return {};
}

// Replaces an existing file at the target name in one step. Both folders must be on the same file
// system, or the system refuses with EXDEV.
base::Status Folder::rename(std::string_view name, const Folder& to, std::string_view toName) const {
    const std::string from(name), target(toName);
    if (::renameat(held_->fd, from.c_str(), to.held_->fd, target.c_str()) != 0)
        return base::fail(pathError("rename", join(path_, from) + " " + join(to.path_, target), errno));
    return {};
}

// O_EXCL makes the look for a free name and its creation one step, so two programs cannot end up
// with the same file. A separator in the pattern is refused, since it could place the file in
// another folder.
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
        // Only a taken name is worth another number; an error such as a missing folder would come
        // back on every attempt.
        if (errno != EEXIST) return base::fail(pathError("createtemp", name, errno));
    }
    return base::fail(pathError("createtemp", name, EEXIST));
}

// mkdir itself refuses a taken name, so success means that this call made the folder. The prefix
// "run-" with the number 42 gives "run-42", open to the owner alone.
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

// Gives a file a new name without ever replacing one: link fails with EEXIST when the target
// exists, where rename would overwrite it. For a moment both names lead to the file. It needs a
// file system with hard links and does not work for folders.
base::Status renameNew(const std::string& from, const std::string& to) {
    // No name holds a NUL byte; cut there, a path would name another file, or none.
    if (to.find('\0') != std::string::npos) return base::fail(pathError("link", to, EINVAL));
    if (from.find('\0') != std::string::npos) return base::fail(pathError("link", from, EINVAL));
    if (::link(from.c_str(), to.c_str()) != 0) return base::fail(pathError("link", to, errno));
    // The file has its new name; the old name left over would only be untidy.
    (void)remove(from);
    return {};
}

// chmod sets these bits exactly, whatever the umask, and follows a link to its target.
base::Status setAccess(const std::string& path, Access access) {
    const mode_t mode = access == Access::everyone ? 0644 : 0600;
    if (::chmod(path.c_str(), mode) != 0) return base::fail(pathError("chmod", path, errno));
    return {};
}

// Makes changes to the folder's entries, such as a file created or renamed in it, last through a
// crash; flushing the file alone need not do that.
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

// Removes a file, a link or an empty folder. For a folder with content, unlink gives EISDIR and
// rmdir ENOTEMPTY, and the latter is reported; for a file in a write-protected folder, rmdir gives
// ENOTDIR, so unlink's error is.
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

// Lists the entries in the order the system gives them, unsorted. An entry that cannot be
// examined, perhaps because it was just deleted, stays in the list with the error as its info;
// only failing to open or read the folder fails the whole call.
base::Result<std::vector<Entry>> readFolder(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return base::fail(pathError("open", path, errno));
    struct Closer {
        DIR* folder;
        ~Closer() { ::closedir(folder); }
    } closer{folder};
    std::vector<Entry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart;
        // it must be cleared each time, since the fstatat below may have set it.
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

const path::Style detail::nativeStyle = style;

}  // namespace platform::fs
