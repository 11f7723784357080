// The file primitives: the content test of a game file, the atomic small write and the copy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "update/installer.h"

namespace update {
namespace {

// Every game file is hashed on every start. One buffer per thread, made on first use, keeps
// memory flat whatever the file size and spares an allocation for each of the thousands of small
// files of a slot. 64 KiB stays in the processor's cache between the read and the hash: with a
// buffer of 1 MiB a warm installation took half as long again to hash.
constexpr std::size_t bufferSize = 64 * 1024;

// Plain storage, with nothing to destroy when its thread ends: with MinGW's runtime the destructor
// of a thread_local object ran after the thread's storage had been freed, read its pointer from
// freed memory and freed whatever that pointed to, once for every thread of the fill, corrupting
// the heap.
char* streamBuffer() {
    alignas(64) thread_local char buffer[bufferSize];
    return buffer;
}

// Removes a temporary file's name when the operation ends, as its very last step.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
    ~RemoveOnExit() { (void)platform::fs::remove(path_); }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    std::string path_;
};

}  // namespace

bool matches(const std::string& path, const entry& e) {
    auto file = platform::fs::open(path, platform::fs::Mode::readOnly);
    if (!file) return false;

    // The whole file is read even past Size, so that a longer file reads as what it is.
    platform::crypto::Sha256 hash;
    std::int64_t count = 0;
    char* buffer = streamBuffer();
    for (;;) {
        auto got = file->read(buffer, bufferSize);
        if (!got) return false;
        if (*got == 0) break;
        hash.update(buffer, *got);
        count += static_cast<std::int64_t>(*got);
    }
    if (count != e.Size) return false;

    // An exact comparison: a digest in upper case is not the digest text and never matches.
    return platform::crypto::digestText(hash.finish()) == e.SHA256;
}

base::Status store(const std::string& path, std::string_view bytes) {
    const std::string folder = platform::fs::parent(path);
    auto created = platform::fs::createTemp(folder, "write-*");
    if (!created) return base::fail(created.error());

    // Declared before the file, so that the file is closed before its name goes.
    const std::string tempPath = created->path();
    RemoveOnExit removeTemp(tempPath);
    platform::fs::File temp = std::move(*created);

    base::Status written = temp.write(bytes.data(), bytes.size());
    base::Status flushed;
    if (written) flushed = temp.flush();
    base::Status closed = temp.close();

    if (!written) return written;
    if (!flushed) return flushed;
    if (!closed) return closed;
    if (base::Status renamed = platform::fs::rename(tempPath, path); !renamed) return renamed;
    // The new name survives a power loss only once the folder holding it is on disk too; the
    // slot's files count on their record's name being there before them.
    return platform::fs::flushFolder(folder);
}

namespace {

// The copy once both ends are open: the destination is closed whether or not the copy failed.
base::Status copyOpen(platform::fs::File& source, platform::fs::File& destination) {
    base::Status copied = source.copyTo(destination);
    base::Status closed = destination.close();
    if (!copied) return copied;
    return closed;
}

}  // namespace

base::Status copyFile(const std::string& from, const std::string& to) {
    auto source = platform::fs::open(from, platform::fs::Mode::readOnly);
    if (!source) return base::fail(source.error());

    auto destination = platform::fs::open(to, platform::fs::Mode::readWriteCreateTruncate);
    if (!destination) return base::fail(destination.error());
    return copyOpen(*source, *destination);
}

base::Status copyInto(const std::string& from, const platform::fs::Folder& folder, std::string_view name) {
    auto source = platform::fs::open(from, platform::fs::Mode::readOnly);
    if (!source) return base::fail(source.error());

    // Nothing is emptied in place: a name planted since the last look makes the new file's
    // exclusive creation fail instead of being written through.
    if (folder.status(name)) {
        if (base::Status removed = folder.remove(name); !removed) return removed;
    }
    auto destination = folder.openFile(name, platform::fs::Mode::readWriteCreateNew);
    if (!destination) return base::fail(destination.error());
    return copyOpen(*source, *destination);
}

}  // namespace update
