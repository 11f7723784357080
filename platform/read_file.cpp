// The parts of the file service that need nothing of the system beyond the rest of it.
#include "platform/fs.h"

namespace platform::fs {

base::Result<std::string> readFile(const std::string& path) {
    base::Result<File> file = open(path, Mode::readOnly);
    if (!file) return base::fail(file.error());
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        base::Result<std::size_t> n = file->read(buffer, sizeof buffer);
        if (!n) return base::fail(n.error());
        if (*n == 0) return content;
        content.append(buffer, *n);
    }
}

}  // namespace platform::fs
