/*
 * Implements files, folders and temporary names over the wide-character Win32 calls. Paths are
 * widened before a system call, and failures are reported under short operation names such as
 * "stat" or "mkdir". Some calls follow links, while others open the item itself and ask the handle
 * what it is, so that the check and the later use concern the same item. A handle that still has
 * to be checked stays in an owning Handle and is released into a File or a Folder only afterwards.
 * A Folder keeps a chain of folders open without delete sharing, which lets its methods go on
 * working by path.
 */
#include "platform/fs.h"

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/fs_internal.h"
#include "platform/path.h"
#include "platform/win32/native.h"

namespace platform::fs {

const char separator = '\\';

namespace {

using win32::Handle;
using win32::pathError;
using win32::Search;
using win32::widePath;

constexpr path::Style style = path::Style::windows;
// Bounds the draws of a random name in createTemp and createTempFolder, so that a run of clashes
// ends in an error and not in an endless loop.
constexpr int temporaryAttempts = 10000;
// Delete sharing lets others rename or remove a file while it is open here. holdFolder must not
// use this value, since its hold rests on refusing exactly that.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Everything FILE_GENERIC_WRITE grants except overwriting: each write lands at the end.
constexpr DWORD appendAccess =
    FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | STANDARD_RIGHTS_WRITE | SYNCHRONIZE;
// ReadFile and WriteFile count in a DWORD, so larger sizes are cut into pieces of at most 1 GiB.
constexpr DWORD largestTransfer = 1u << 30;

// The whole detection of links: a reparse point is a link when its tag is a name surrogate
// (symbolic link, junction, and the like). Other reparse points are folders when they are
// folders (a synced Desktop or Documents folder is one), and something else when they are files.
Kind kindOf(DWORD attributes, DWORD reparseTag) {
    // The link test has to come before the folder test, because a junction or a link to a folder
    // carries the directory attribute too. Callers that have already followed links pass a tag of
    // 0, which is no name surrogate, so they never get Kind::link.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (IsReparseTagNameSurrogate(reparseTag)) return Kind::link;
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::folder : Kind::other;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return Kind::other;
    return Kind::regular;
}

std::int64_t sizeOf(DWORD high, DWORD low) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. A high part of 1
    // and a low part of 5 give 4294967301.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// The reparse tag is only in a listing's entry (dwReserved0), so look the item up as a listing.
base::Result<DWORD> reparseTag(const std::string& path, const std::wstring& name) {
    WIN32_FIND_DATAW data;
    const Search found(
        ::FindFirstFileExW(name.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!found.valid()) return base::fail(pathError("lstat", path, ::GetLastError()));
    // This field holds a tag only for a reparse point, so linkStatus calls here only after it has
    // seen that attribute.
    return data.dwReserved0;
}

// Virus scanners and indexers hold new files for a moment: a rename or removal refused with a
// sharing violation or access denied is tried again for about a second before the error stands.
template <class Step>
DWORD retryWhileHeld(Step step) {
    // The seven pauses add up to 1000 ms, so step runs at most eight times. It must return 0 for
    // success and be harmless to repeat; 0 and errors of another kind end the loop at once.
    static constexpr DWORD pauses[] = {10, 20, 40, 80, 150, 250, 450};
    DWORD error = step();
    for (DWORD pause : pauses) {
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
        ::Sleep(pause);
        error = step();
    }
    return error;
}

struct OpenFlags {
    DWORD access;
    DWORD disposition;
};

// CREATE_ALWAYS empties a file that exists, CREATE_NEW fails on one, and OPEN_EXISTING never
// creates.
OpenFlags openFlags(Mode mode) {
    switch (mode) {
        case Mode::readOnly:
            return {GENERIC_READ, OPEN_EXISTING};
        case Mode::readWriteCreateTruncate:
            return {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS};
        case Mode::writeCreateTruncate:
            return {GENERIC_WRITE, CREATE_ALWAYS};
        case Mode::appendExisting:
            return {appendAccess, OPEN_EXISTING};
        case Mode::writeCreateNew:
            return {GENERIC_WRITE, CREATE_NEW};
        case Mode::readWriteCreateNew:
            return {GENERIC_READ | GENERIC_WRITE, CREATE_NEW};
    }
    // Reached only by a value outside the cases. The switch has no default, so a compiler can warn
    // when a new mode lacks its case.
    return {GENERIC_READ, OPEN_EXISTING};
}

// Windows separates at either slash, so one of them in a temporary name would place the item in
// another folder than the one the caller gave.
bool holdsSeparator(std::string_view name) { return name.find_first_of("/\\") != std::string_view::npos; }

// What an open handle is: the item itself when it was opened with FILE_FLAG_OPEN_REPARSE_POINT.
// Only a disk file counts as regular; a pipe or console reads as other whatever its attributes.
base::Result<Info> infoOfHandle(HANDLE handle, std::string_view op, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION data;
    if (!::GetFileInformationByHandle(handle, &data))
        return base::fail(pathError(std::string(op), path, ::GetLastError()));
    DWORD tag = 0;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tagInfo;
        // The first query reports that the item is a reparse point but not its tag, so kindOf
        // needs this second one to tell a link from, say, a synced folder.
        if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tagInfo, sizeof tagInfo))
            return base::fail(pathError(std::string(op), path, ::GetLastError()));
        tag = tagInfo.ReparseTag;
    }
    // The link count comes only from a handle; status, linkStatus and readFolder build an Info
    // without it.
    Info info{kindOf(data.dwFileAttributes, tag), sizeOf(data.nFileSizeHigh, data.nFileSizeLow),
              static_cast<std::int64_t>(data.nNumberOfLinks)};
    if (info.kind == Kind::regular && ::GetFileType(handle) != FILE_TYPE_DISK) info.kind = Kind::other;
    return info;
}

// The flags of every open that must see the item itself: a link is opened, not followed.
constexpr DWORD itemItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// A handle opened on the item itself is used only once it shows a regular file.
base::Result<HANDLE> checkedRegular(Handle handle, std::string_view op, const std::string& path) {
    // Callers pass the result of CreateFileW straight in, so the last error still belongs to that
    // call. Nothing that could reset it may be put in between.
    if (!handle.valid()) return base::fail(pathError(std::string(op), path, ::GetLastError()));
    base::Result<Info> info = infoOfHandle(handle.get(), op, path);
    // release passes ownership to the caller, who must store the raw handle at once. On the
    // failing paths the Handle closes it.
    if (info && info->kind == Kind::regular) return handle.release();
    if (!info) return base::fail(info.error());
    return base::fail(notRegular(op, path));
}

// A folder held so that nobody can rename or remove it (no delete sharing; read access, since
// sharing counts only for handles that read, write or delete).
base::Result<HANDLE> holdFolder(const std::string& path) {
    base::Result<std::wstring> name = widePath("open", path);
    if (!name) return base::fail(name.error());
    // The open itself fails with a sharing violation while somebody else has the folder open with
    // delete access, so a successful hold means that no rename is under way.
    Handle handle(::CreateFileW(name->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, itemItself,
                                nullptr));
    if (!handle.valid()) return base::fail(pathError("open", path, ::GetLastError()));
    base::Result<Info> info = infoOfHandle(handle.get(), "open", path);
    // A link to a folder shows as Kind::link, because it was opened and not followed, and is
    // refused like a file.
    if (info && info->kind == Kind::folder) return handle.release();
    if (!info) return base::fail(info.error());
    return base::fail(pathError("open", path, ERROR_DIRECTORY));
}

}  // namespace

base::Result<std::string> executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return base::fail(win32::systemError(::GetLastError()));
        // A name that fills the buffer may have been cut short, without its NUL.
        if (length < buffer.size()) {
            buffer.resize(length);
            return win32::narrow(buffer);
        }
        // The tries have room for 260, 520, 1040 characters and so on, until the path fits or the
        // call fails.
        buffer.resize(buffer.size() * 2);
    }
}

base::Status createFolders(const std::string& path) {
    // status follows links, so a link that leads to a folder counts as one. A failure of any kind
    // leads on to the creation below, which then reports its own error.
    if (base::Result<Info> info = status(path)) {
        if (info->kind == Kind::folder) return {};
        return base::fail(pathError("mkdir", path, ERROR_ALREADY_EXISTS));
    }
    std::string_view up = path::writtenParent(style, path);
    if (!up.empty()) {
        // Missing parents are made first, outermost before innermost: with only a present, a\b\c
        // makes a\b and then a\b\c. Folders already made stay when a later step fails.
        if (base::Status made = createFolders(std::string(up)); !made) return made;
    }
    base::Result<std::wstring> name = widePath("mkdir", path);
    if (!name) return base::fail(name.error());
    if (!::CreateDirectoryW(name->c_str(), nullptr)) {
        // Saved before status runs, whose own system calls may overwrite the last error.
        DWORD code = ::GetLastError();
        // Someone else made it meanwhile: what counts is a folder there.
        if (base::Result<Info> info = status(path); info && info->kind == Kind::folder) return {};
        return base::fail(pathError("mkdir", path, code));
    }
    return {};
}

base::Result<Info> status(const std::string& path) {
    base::Result<std::wstring> name = widePath("stat", path);
    if (!name) return base::fail(name.error());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &data)) {
        return base::fail(pathError("stat", path, ::GetLastError()));
    }
    // The attribute query describes the item at the path without following a link. For anything
    // but a reparse point that is already the answer, and no handle has to be opened.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return Info{kindOf(data.dwFileAttributes, 0), sizeOf(data.nFileSizeHigh, data.nFileSizeLow)};
    }
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links to the item at their end; what
    // is still a reparse point there is not a link.
    Handle item(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!item.valid()) return base::fail(pathError("stat", path, ::GetLastError()));
    BY_HANDLE_FILE_INFORMATION target;
    if (!::GetFileInformationByHandle(item.get(), &target))
        return base::fail(pathError("stat", path, ::GetLastError()));
    // Links are followed here, so a reparse point left is no name surrogate.
    Kind kind = kindOf(target.dwFileAttributes, 0);
    return Info{kind, sizeOf(target.nFileSizeHigh, target.nFileSizeLow)};
}

base::Result<Info> linkStatus(const std::string& path) {
    base::Result<std::wstring> name = widePath("lstat", path);
    if (!name) return base::fail(name.error());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &data)) {
        return base::fail(pathError("lstat", path, ::GetLastError()));
    }
    DWORD tag = 0;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        base::Result<DWORD> found = reparseTag(path, *name);
        if (!found) return base::fail(found.error());
        tag = *found;
    }
    return Info{kindOf(data.dwFileAttributes, tag), sizeOf(data.nFileSizeHigh, data.nFileSizeLow)};
}

void detail::closeHandle(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

base::Result<std::size_t> File::read(void* buffer, std::size_t size) {
    if (!isOpen()) return base::fail(pathError("read", path_, ERROR_INVALID_HANDLE));
    // A single call may return less than asked, so a caller that wants everything has to loop
    // until it gets 0, as copyTo does.
    DWORD wanted = size < largestTransfer ? static_cast<DWORD>(size) : largestTransfer;
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &n, nullptr)) {
        DWORD code = ::GetLastError();
        // A pipe whose writer has closed its end reports a broken pipe; for the reader that is the
        // ordinary end of the data, so it returns 0 like the end of a file.
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
        return base::fail(pathError("read", path_, code));
    }
    return n;
}

base::Status File::seek(std::int64_t offset) {
    if (!isOpen()) return base::fail(pathError("seek", path_, ERROR_INVALID_HANDLE));
    LARGE_INTEGER to;
    // Counted from the start of the file. A position past the end is allowed and does not enlarge
    // the file by itself; the system refuses a negative one.
    to.QuadPart = offset;
    if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN))
        return base::fail(pathError("seek", path_, ::GetLastError()));
    return {};
}

base::Status File::write(const void* buffer, std::size_t size) {
    if (!isOpen()) return base::fail(pathError("write", path_, ERROR_INVALID_HANDLE));
    const char* next = static_cast<const char*>(buffer);
    // WriteFile may take only part of the bytes, so the loop moves on by what was taken. A size of
    // 0 succeeds without a call, and after an error part of the data may already be in the file.
    while (size > 0) {
        DWORD chunk = size < largestTransfer ? static_cast<DWORD>(size) : largestTransfer;
        DWORD n = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), next, chunk, &n, nullptr)) {
            return base::fail(pathError("write", path_, ::GetLastError()));
        }
        // A write that takes nothing would loop for ever; the system gave no reason.
        if (n == 0) return base::fail(pathError("write", path_, ERROR_WRITE_FAULT));
        next += n;
        size -= n;
    }
    return {};
}

base::Status File::flush() {
    if (!isOpen()) return base::fail(pathError("sync", path_, ERROR_INVALID_HANDLE));
    // The system flushes only handles with write access, so a file opened with Mode::readOnly gets
    // an error here.
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
        return base::fail(pathError("sync", path_, ::GetLastError()));
    }
    return {};
}

base::Status File::close() {
    if (!isOpen()) return base::fail(pathError("close", path_, ERROR_INVALID_HANDLE));
    // The member is reset before the call, so the File counts as closed even when CloseHandle
    // fails, and the same handle value is never closed twice.
    HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
    if (!::CloseHandle(handle)) return base::fail(pathError("close", path_, ::GetLastError()));
    return {};
}

base::Result<File> open(const std::string& path, Mode mode) {
    base::Result<std::wstring> name = widePath("open", path);
    if (!name) return base::fail(name.error());
    // The modes differ on POSIX only in permissions; every one of them leaves a file writable,
    // so none sets FILE_ATTRIBUTE_READONLY here.
    OpenFlags flags = openFlags(mode);
    // Links are followed here. Without FILE_FLAG_BACKUP_SEMANTICS the system does not open a
    // folder, so that case ends as an error of the open.
    HANDLE handle = ::CreateFileW(name->c_str(), flags.access, shareAll, nullptr, flags.disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return base::fail(pathError("open", path, ::GetLastError()));
    File file;
    file.handle_ = reinterpret_cast<std::intptr_t>(handle);
    file.path_ = path;
    return file;
}

base::Result<File> openRegular(const std::string& path) {
    base::Result<std::wstring> name = widePath("open", path);
    if (!name) return base::fail(name.error());
    // itemItself includes the flag that lets a folder be opened, so a folder gets as far as
    // checkedRegular and is reported as not regular, as a link is.
    base::Result<HANDLE> handle =
        checkedRegular(Handle(::CreateFileW(name->c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                                            itemItself, nullptr)),
                       "open", path);
    if (!handle) return base::fail(handle.error());
    File file;
    file.handle_ = reinterpret_cast<std::intptr_t>(*handle);
    file.path_ = path;
    return file;
}

base::Result<File> lockFile(const std::string& path) {
    base::Result<std::wstring> name = widePath("open", path);
    if (!name) return base::fail(name.error());
    // The share mode of 0 is the lock: while this handle is open, another attempt to open the file
    // for reading, writing or deleting fails with a sharing violation, even in the same process.
    // Closing the File releases it, and so does the end of the process. OPEN_ALWAYS creates a
    // missing file and keeps the content of an existing one.
    HANDLE handle = ::CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return base::fail(win32::systemError(::GetLastError()));
    base::Result<HANDLE> checked = checkedRegular(Handle(handle), "open", path);
    if (!checked) return base::fail(checked.error());
    File file;
    file.handle_ = reinterpret_cast<std::intptr_t>(*checked);
    file.path_ = path;
    return file;
}

base::Result<Info> File::status() const {
    if (!isOpen()) return base::fail(pathError("fstat", path_, ERROR_INVALID_HANDLE));
    // Asks the handle and not the path, so the answer still belongs to this file if it was renamed
    // after the open.
    return infoOfHandle(reinterpret_cast<HANDLE>(handle_), "fstat", path_);
}

// Compares volume and file index, so two hard links to one file are the same. Links are not
// followed: a symbolic link differs from its target. A path that cannot be opened makes the answer
// false, even when both paths are equal.
bool sameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION data[2];
    const std::string* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        base::Result<std::wstring> name = widePath("stat", *paths[i]);
        if (!name) return false;
        Handle item(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                  itemItself, nullptr));
        if (!item.valid() || !::GetFileInformationByHandle(item.get(), &data[i])) return false;
    }
    return data[0].dwVolumeSerialNumber == data[1].dwVolumeSerialNumber &&
           data[0].nFileIndexHigh == data[1].nFileIndexHigh && data[0].nFileIndexLow == data[1].nFileIndexLow;
}

// --- Folder ---

// Every folder from the first one held down to this one, each held until the Folder goes.
struct Folder::Held {
    // Outermost first. Each Handle closes itself, so dropping the vector ends the hold on the
    // whole chain.
    std::vector<Handle> chain;
};

// Defined below Held for the same reason as in other classes with a hidden state: the unique_ptr
// can destroy only a complete type.
Folder::Folder() = default;
Folder::~Folder() = default;
Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept = default;

base::Result<Folder> Folder::open(const std::string& path) {
    base::Result<HANDLE> handle = holdFolder(path);
    if (!handle) return base::fail(handle.error());
    Folder folder;
    folder.path_ = path;
    folder.held_ = std::make_unique<Held>();
    // The chain begins with the folder at path; the folders above it are not part of it.
    folder.held_->chain.emplace_back(*handle);
    return folder;
}

base::Result<Folder> Folder::openFolders(std::string_view relative) const {
    Folder at;
    at.path_ = path_;
    at.held_ = std::make_unique<Held>();
    for (const Handle& handle : held_->chain) {
        HANDLE copy = nullptr;
        // The result gets handles of its own and may outlive this Folder. A duplicate refers to
        // the same open folder, so the hold lasts until the last copy is closed.
        if (!::DuplicateHandle(::GetCurrentProcess(), handle.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            return base::fail(pathError("open", path_, ::GetLastError()));
        }
        at.held_->chain.emplace_back(copy);
    }
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view name = relative.substr(start, end - start);
        start = end + 1;
        // Empty names come from doubled, leading or trailing separators: "a//b/" yields a, "", b
        // and "". An empty relative path therefore gives a second Folder for the same place.
        if (name.empty() || name == ".") continue;
        at.path_ = join(at.path_, name);
        base::Result<HANDLE> handle = holdFolder(at.path_);
        // Opening is tried first and creation only when nothing is there, so existing folders need
        // no right to create.
        if (!handle && base::isNotFound(handle.error())) {
            base::Result<std::wstring> wideName = widePath("mkdir", at.path_);
            if (!wideName) return base::fail(wideName.error());
            // The folder it is made in is held, so the new one lands where it was checked.
            if (!::CreateDirectoryW(wideName->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
                return base::fail(pathError("mkdir", at.path_, ::GetLastError()));
            }
            // Opened again whether the folder was made here or by somebody else meanwhile;
            // holdFolder refuses it if it turned out to be a link or a file.
            handle = holdFolder(at.path_);
        }
        if (!handle) return base::fail(handle.error());
        // Added before the next name is looked up, so a child is opened by path only while its
        // parent is held.
        at.held_->chain.emplace_back(*handle);
    }
    return at;
}

base::Result<Info> Folder::status(std::string_view name) const {
    const std::string full = join(path_, name);
    base::Result<std::wstring> wideName = widePath("lstat", full);
    if (!wideName) return base::fail(wideName.error());
    // Asking only for attributes does not clash with sharing modes, so even a file that lockFile
    // holds can be examined.
    Handle item(::CreateFileW(wideName->c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                              itemItself, nullptr));
    if (!item.valid()) return base::fail(pathError("lstat", full, ::GetLastError()));
    return infoOfHandle(item.get(), "lstat", full);
}

base::Result<File> Folder::openFile(std::string_view name, Mode mode) const {
    const std::string full = join(path_, name);
    base::Result<std::wstring> wideName = widePath("open", full);
    if (!wideName) return base::fail(wideName.error());
    const OpenFlags flags = openFlags(mode);
    // The name is opened without following a link at its end, and the handle must show a regular
    // file before a File is made of it.
    base::Result<HANDLE> handle = checkedRegular(
        Handle(::CreateFileW(wideName->c_str(), flags.access, shareAll, nullptr, flags.disposition,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
        "open", full);
    if (!handle) return base::fail(handle.error());
    File file;
    file.handle_ = reinterpret_cast<std::intptr_t>(*handle);
    file.path_ = full;
    return file;
}

// The names below are reached by path, but every folder on the way is held: none of them can
// have been renamed or replaced since it was checked.
base::Status Folder::remove(std::string_view name) const { return platform::fs::remove(join(path_, name)); }

base::Status Folder::rename(std::string_view name, const Folder& to, std::string_view toName) const {
    // The qualified name is needed: a plain rename would find this member and not the function
    // that works on paths. An existing item called toName is replaced if it is a file.
    return platform::fs::rename(join(path_, name), join(to.path_, toName));
}

base::Result<File> createTemp(const std::string& folder, std::string_view pattern) {
    if (holdsSeparator(pattern))
        return base::fail(pathError("createtemp", join(folder, pattern), ERROR_INVALID_NAME));
    std::string name;
    DWORD code = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        name = join(folder, path::temporaryName(pattern, path::randomNumber()));
        base::Result<std::wstring> wideName = widePath("createtemp", name);
        if (!wideName) return base::fail(wideName.error());
        // CREATE_NEW tests and creates in one step. Of two processes that draw the same name only
        // one succeeds; the other gets ERROR_FILE_EXISTS and draws again.
        HANDLE handle = ::CreateFileW(wideName->c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            File file;
            file.handle_ = reinterpret_cast<std::intptr_t>(handle);
            file.path_ = name;
            return file;
        }
        code = ::GetLastError();
        // Only a name clash is worth another draw. A missing folder or a denied access would fail
        // the same way each time, so its code is reported at once.
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    return base::fail(pathError("createtemp", name, code));
}

base::Result<std::string> createTempFolder(const std::string& parent, std::string_view prefix) {
    if (holdsSeparator(prefix))
        return base::fail(pathError("mkdir", join(parent, prefix), ERROR_INVALID_NAME));
    std::string name;
    DWORD code = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        name = join(parent, std::string(prefix) + std::to_string(path::randomNumber()));
        base::Result<std::wstring> wideName = widePath("mkdir", name);
        if (!wideName) return base::fail(wideName.error());
        // The call fails on a name that exists, so success means the folder is new and was made
        // here.
        if (::CreateDirectoryW(wideName->c_str(), nullptr)) return name;
        code = ::GetLastError();
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) break;
    }
    return base::fail(pathError("mkdir", name, code));
}

base::Status rename(const std::string& from, const std::string& to) {
    base::Result<std::wstring> source = widePath("rename", from);
    if (!source) return base::fail(source.error());
    base::Result<std::wstring> target = widePath("rename", to);
    if (!target) return base::fail(target.error());
    DWORD code = retryWhileHeld([&]() -> DWORD {
        // The flag replaces a file at the target but not a folder. Copying is not allowed by the
        // flags, so a move to another volume fails and never turns into a slow copy that could
        // stop halfway.
        return ::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                          : ::GetLastError();
    });
    // The text names both paths, since the code alone does not tell which of them caused the
    // failure.
    if (code != 0) return base::fail(pathError("rename", from + " " + to, code));
    return {};
}

base::Status renameNew(const std::string& from, const std::string& to) {
    base::Result<std::wstring> source = widePath("rename", from);
    if (!source) return base::fail(source.error());
    base::Result<std::wstring> target = widePath("rename", to);
    if (!target) return base::fail(target.error());
    // Without the replace flag an existing target is an error and stays untouched. There is a
    // single try, and write-through makes the call wait until the move has reached the disk.
    if (!::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH))
        return base::fail(pathError("rename", to, ::GetLastError()));
    return {};
}

// Succeeds and leaves the rights of the file as they are, so portable callers need no test for the
// platform.
base::Status setAccess(const std::string&, Access) { return {}; }

// Nothing to do (see fs.h): a folder handle opened for writing would only flush the log that the
// flush of the files in that folder already wrote.
base::Status flushFolder(const std::string&) { return {}; }

base::Status remove(const std::string& path) {
    base::Result<std::wstring> name = widePath("remove", path);
    if (!name) return base::fail(name.error());
    DWORD code = retryWhileHeld([&]() -> DWORD {
        // Read again on each try, because the item may have gone or been replaced during the
        // pause. An item that does not exist is an error and is not waited for.
        DWORD attributes = ::GetFileAttributesW(name->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
        // A folder, and equally a link to one, goes with RemoveDirectoryW, which removes the
        // link itself.
        bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(name->c_str())
                                                                    : ::DeleteFileW(name->c_str());
        // RemoveDirectoryW takes only an empty folder; a folder with content fails with a code
        // that is not retried.
        return removed ? 0 : ::GetLastError();
    });
    if (code != 0) return base::fail(pathError("remove", path, code));
    return {};
}

namespace detail {

base::Result<std::vector<Entry>> readFolder(const std::string& path) {
    base::Result<std::wstring> pattern = widePath("open", join(path, "*"));
    // Reported with the caller's path, so the message does not show the added "*".
    if (!pattern) return base::fail(pathError("open", path, ERROR_INVALID_NAME));
    WIN32_FIND_DATAW data;
    const Search found(::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                          nullptr, FIND_FIRST_EX_LARGE_FETCH));
    std::vector<Entry> entries;
    if (!found.valid()) {
        DWORD code = ::GetLastError();
        // Only a drive's root can list nothing at all, not even "." and "..".
        if (code == ERROR_FILE_NOT_FOUND) return entries;
        return base::fail(pathError("open", path, code));
    }
    do {
        // The first call has already filled data, so an entry is handled before the next one is
        // fetched. continue jumps to the loop condition and thus still moves on past "." and "..".
        std::string name = win32::narrow(data.cFileName);
        if (name == "." || name == "..") continue;
        // Kind and size come from the listing itself, without opening each item. Links are marked
        // here as Kind::link, which is what keeps walk from descending into them.
        Info info{kindOf(data.dwFileAttributes, data.dwReserved0),
                  sizeOf(data.nFileSizeHigh, data.nFileSizeLow)};
        entries.push_back(Entry{std::move(name), info});
    } while (::FindNextFileW(found.get(), &data));
    // FindNextFileW returns false at the end and on failure alike, and only the last error tells
    // which; no other system call may come between the loop and this test. A failure discards the
    // entries read so far.
    if (DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES)
        return base::fail(pathError("readdir", path, code));
    return entries;
}

}  // namespace detail

const path::Style detail::nativeStyle = style;

}  // namespace platform::fs
