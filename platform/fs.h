#pragma once
// Files and folders: Win32 on Windows, POSIX on Linux. Paths are UTF-8 text with the platform's
// separators; on Windows every call also works beyond MAX_PATH.
// Every failure is a path error (base::Error::path) with the operation, the path, the native
// code and the system's message, so that base::isNotFound can classify it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::fs {

// '\\' on Windows, '/' elsewhere.
extern const char separator;

// The full path of the running executable.
base::Result<std::string> executablePath();

// Creates `path` and any missing parents (mode 0755). An existing folder is no error; a file
// (or anything else that is not a folder) in the way is.
base::Status createFolders(const std::string& path);

enum class Kind {
    regular,
    folder,
    link,   // a symbolic link, or on Windows any name-surrogate reparse point (junction, ...)
    other,  // a device, a pipe, a socket, any other reparse point
};

struct Info {
    Kind kind = Kind::other;
    std::int64_t size = 0;
    // The number of names of the file: filled by Folder::status and File::status, 1 elsewhere.
    std::int64_t links = 1;
};

// Status following links.
base::Result<Info> status(const std::string& path);
// Status of the item itself, not following a link.
base::Result<Info> linkStatus(const std::string& path);

// The whole content of a file.
base::Result<std::string> readFile(const std::string& path);

// At most `limit` bytes of a regular file, opened as openRegular does: a file that is larger, a
// sparse one or an endless device behind a link included, costs no more than `limit`.
base::Result<std::string> readRegularFile(const std::string& path, std::size_t limit);

enum class Mode {
    readOnly,
    readWriteCreateTruncate,  // O_RDWR|O_CREAT|O_TRUNC, 0666
    writeCreateTruncate,      // O_WRONLY|O_CREAT|O_TRUNC, 0600
    appendExisting,           // O_WRONLY|O_APPEND, the file must exist
    writeCreateNew,           // O_WRONLY|O_CREAT|O_EXCL, 0600: nothing may stand at the name
    readWriteCreateNew,       // O_RDWR|O_CREAT|O_EXCL, 0666: nothing may stand at the name
};

// An open file. Move-only; the destructor closes a file that is still open and ignores the result.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const;
    const std::string& path() const { return path_; }
    // Reads up to `size` bytes; 0 at the end of the file.
    base::Result<std::size_t> read(void* buffer, std::size_t size);
    // Writes all `size` bytes.
    base::Status write(const void* buffer, std::size_t size);
    // Moves the position for the next read to `offset` bytes from the start.
    base::Status seek(std::int64_t offset);
    // Copies the rest of this file, from its position to its end, to `to` at its position:
    // inside the kernel where the system can (copy_file_range on Linux, which also shares the
    // blocks on file systems that can), else through a buffer. A failed read is an error of
    // this file's path, a failed write one of `to`'s.
    base::Status copyTo(File& to);
    // Flushes the content to stable storage (fsync, FlushFileBuffers).
    base::Status flush();
    // The open file's own status, with its number of names (fstat, GetFileInformationByHandle).
    base::Result<Info> status() const;
    // Closes the file and reports the close's own error.
    base::Status close();

private:
    friend class Folder;
    friend base::Result<File> open(const std::string&, Mode);
    friend base::Result<File> openRegular(const std::string&);
    friend base::Result<File> lockFile(const std::string&);
    friend base::Result<File> createTemp(const std::string&, std::string_view);
    std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE
    std::string path_;
};

base::Result<File> open(const std::string& path, Mode mode);

// The failure of the calls below that refuse a link or special file: "<op> <path>: a link or
// special file, not a regular file", with errNotRegular as its cause and no system code.
extern const base::Error errNotRegular;
base::Error notRegular(std::string_view op, const std::string& path);

// Opens an existing regular file for reading. A link at the path is not followed, and a pipe or
// device is never waited on (O_NOFOLLOW|O_NONBLOCK, then fstat; on Windows
// FILE_FLAG_OPEN_REPARSE_POINT, then the handle's attributes and type): anything but a regular
// file fails with notRegular.
base::Result<File> openRegular(const std::string& path);

// Opens the lock file at `path`, creating it when missing (0644), and locks it for this process
// alone: flock(LOCK_EX|LOCK_NB) on POSIX, no sharing at all on Windows. A link at the path is not
// followed and a pipe or device never waited on; anything but a regular file fails. Every failure
// is a system error without the path (or notRegular), for the caller's own message. The lock
// lasts as long as the returned file is open.
base::Result<File> lockFile(const std::string& path);

// Creates a new file exclusively in `folder` (read and write, 0600) from `pattern`, whose last
// '*' is replaced by a random decimal number; a name that is taken draws a new number.
// The returned file's path() is the full name.
base::Result<File> createTemp(const std::string& folder, std::string_view pattern);

// Creates a new folder in `parent` named `prefix` followed by a random part; returns its path.
base::Result<std::string> createTempFolder(const std::string& parent, std::string_view prefix);

// Renames `from` to `to`, replacing an existing `to` in one step (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows).
base::Status rename(const std::string& from, const std::string& to);

// Gives `from` the name `to` only where no item has it: a `to` that exists, whatever it is, fails
// and changes nothing. A hard link and the removal of `from` on POSIX (where rename would
// replace); MoveFileExW without MOVEFILE_REPLACE_EXISTING on Windows. Errors name `to`.
base::Status renameNew(const std::string& from, const std::string& to);

// Who may read a file that a program hands out.
enum class Access {
    everyone,   // 0644
    ownerOnly,  // 0600
};
// Sets the file's POSIX permissions to `access`; Windows keeps no such modes, so there it does
// nothing: a new file there is already its owner's to read and write.
base::Status setAccess(const std::string& path, Access access);

// Flushes a folder's own entries to stable storage, so that a rename or a creation in it
// survives a power loss: fsync of the folder on POSIX, where a file's flush does not cover its
// name. On Windows it does nothing and succeeds: NTFS logs changes of names in order, and a file's
// FlushFileBuffers writes that log as far as the file's own last change, so no name outlives one
// made before it, and a rename lost at the end only brings back the state before it.
base::Status flushFolder(const std::string& path);

// Removes a file or an empty folder.
base::Status remove(const std::string& path);

// Whether two paths name one and the same file, links not followed: the same device and inode,
// or on Windows the same volume and file index. False when either cannot be examined.
bool sameFile(const std::string& a, const std::string& b);

// A folder held open. The names in it are reached from the held folder and never through a link
// at the name, so that a folder or file swapped for a link after a check cannot redirect a write:
// openat, mkdirat, renameat with O_NOFOLLOW on POSIX; on Windows every folder of the chain is
// held without delete sharing (nobody can rename or remove it meanwhile) and every item is opened
// with FILE_FLAG_OPEN_REPARSE_POINT and checked before use. Move-only.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The folder at `path`; a link or anything but a folder there fails.
    static base::Result<Folder> open(const std::string& path);

    const std::string& path() const { return path_; }

    // The folder at `relative` below this one ('/' or the platform's separators), each missing
    // step created (0755), none of them followed through a link.
    base::Result<Folder> openFolders(std::string_view relative) const;
    // The same for a path that lies below this folder, as its path() and a relative part.
    base::Result<Folder> openFoldersTo(const std::string& path) const;
    // The item `name` of this folder, not following a link, with its number of names.
    base::Result<Info> status(std::string_view name) const;
    // Opens the file `name` of this folder as fs::open does, but never through a link and never
    // waiting on a pipe or device; anything but a regular file fails with notRegular.
    base::Result<File> openFile(std::string_view name, Mode mode) const;
    // Removes the file `name` (a link itself, never its target).
    base::Status remove(std::string_view name) const;
    // Renames `name` to `toName` in the folder `to`, replacing what stands there in one step.
    base::Status rename(std::string_view name, const Folder& to, std::string_view toName) const;

private:
    struct Held;
    std::string path_;
    std::unique_ptr<Held> held_;  // the descriptor, or the handles of the chain
};

// Walks a folder tree: `root` first, examined without following a link; then, for each folder,
// its entries in lexical byte order of their names, each sub-folder's content right after the
// sub-folder. A folder's whole listing is read before its entries are reported. Links are never
// followed. The visitor gets each path and its status, or the failure to examine or list it;
// the walk stops at the first error the visitor returns and returns it.
using Visitor = std::function<base::Status(const std::string& path, const base::Result<Info>& info)>;
base::Status walk(const std::string& root, const Visitor& visit);

// Lexical path operations with the platform's separators (both '/' and '\\' on Windows).
std::string join(std::string_view a, std::string_view b);
std::string clean(std::string_view path);
// The path of `target` relative to `base`; fails when there is none.
base::Result<std::string> relative(std::string_view base, std::string_view target);
// The last element, and everything but the last element.
std::string baseName(std::string_view path);
std::string parent(std::string_view path);

}  // namespace platform::fs
