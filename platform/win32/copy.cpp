// The copy of the rest of a file on Windows: through a buffer, with the file's own read and write.
#include <cstddef>
#include <memory>

#include "platform/fs.h"

namespace platform::fs {

base::Status File::copyTo(File& to) {
    // Large enough that the calls cost nothing beside the bytes, small enough to stay in the cache.
    constexpr std::size_t copyBuffer = 64 * 1024;
    const std::unique_ptr<char[]> buffer(new char[copyBuffer]);
    for (;;) {
        base::Result<std::size_t> got = read(buffer.get(), copyBuffer);
        if (!got) return base::fail(got.error());
        if (*got == 0) return {};
        if (base::Status written = to.write(buffer.get(), *got); !written) return written;
    }
}

}  // namespace platform::fs
