// The parts of the file service that need nothing of the system beyond the rest of it.
#include <algorithm>

#include "platform/fs.h"

namespace platform::fs {

namespace {

constexpr std::size_t readBuffer = 64 * 1024;

base::Result<std::string> readThrough(base::Result<File> file, std::size_t limit) {
    if (!file) return base::fail(file.error());
    std::string content;
    char buffer[readBuffer];
    while (content.size() < limit) {
        base::Result<std::size_t> n = file->read(buffer, std::min(sizeof buffer, limit - content.size()));
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        content.append(buffer, *n);
    }
    return content;
}

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
    return readThrough(open(path, Mode::readOnly), static_cast<std::size_t>(-1));
}

base::Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    return readThrough(openRegular(path), limit);
}

base::Result<Folder> Folder::openFoldersTo(const std::string& path) const {
    base::Result<std::string> below = relative(path_, path);
    if (!below) return base::fail(below.error());
    return openFolders(*below);
}

const base::Error errNotRegular("not a regular file");

base::Error notRegular(std::string_view op, const std::string& path) {
    return base::Error::wrap(std::string(op) + " " + path + ": a link or special file, not a regular file",
                             errNotRegular);
}

}  // namespace platform::fs
