#pragma once
// Files and folders: Win32 on Windows, POSIX on Linux. Paths are UTF-8 text with the platform's
// separators; on Windows every call also works beyond MAX_PATH.
// Every failure is a path error (base::Error::path) with the operation, the path, the native
// code and the system's message, so that base::isNotFound can classify it.
#include <cstddef>
#include <cstdint>
#include <functional>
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
};

// Status following links.
base::Result<Info> status(const std::string& path);
// Status of the item itself, not following a link.
base::Result<Info> linkStatus(const std::string& path);

// The whole content of a file.
base::Result<std::string> readFile(const std::string& path);

enum class Mode {
    readOnly,
    readWriteCreateTruncate,  // O_RDWR|O_CREAT|O_TRUNC, 0666
    writeCreateTruncate,      // O_WRONLY|O_CREAT|O_TRUNC, 0600
    appendExisting,           // O_WRONLY|O_APPEND, the file must exist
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
    // Copies the rest of this file, from its position to its end, to `to` at its position:
    // inside the kernel where the system can (copy_file_range on Linux, which also shares the
    // blocks on file systems that can), else through a buffer. A failed read is an error of
    // this file's path, a failed write one of `to`'s.
    base::Status copyTo(File& to);
    // Flushes the content to stable storage (fsync, FlushFileBuffers).
    base::Status flush();
    // Closes the file and reports the close's own error.
    base::Status close();

private:
    friend base::Result<File> open(const std::string&, Mode);
    friend base::Result<File> createTemp(const std::string&, std::string_view);
    std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE
    std::string path_;
};

base::Result<File> open(const std::string& path, Mode mode);

// Creates a new file exclusively in `folder` (read and write, 0600) from `pattern`, whose last
// '*' is replaced by a random decimal number; a name that is taken draws a new number.
// The returned file's path() is the full name.
base::Result<File> createTemp(const std::string& folder, std::string_view pattern);

// Creates a new folder in `parent` named `prefix` followed by a random part; returns its path.
base::Result<std::string> createTempFolder(const std::string& parent, std::string_view prefix);

// Renames `from` to `to`, replacing an existing `to` in one step (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows).
base::Status rename(const std::string& from, const std::string& to);

// Flushes a folder's own entries to stable storage, so that a rename or a creation in it
// survives a power loss: fsync of the folder on POSIX, where a file's flush does not cover its
// name. On Windows it does nothing and succeeds: NTFS logs changes of names in order, and a file's
// FlushFileBuffers writes that log as far as the file's own last change, so no name outlives one
// made before it, and a rename lost at the end only brings back the state before it.
base::Status flushFolder(const std::string& path);

// Removes a file or an empty folder.
base::Status remove(const std::string& path);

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
