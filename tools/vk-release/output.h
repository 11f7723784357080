#pragma once
// Writing the publisher's files so that nobody ever sees half of one: each file is written under
// a temporary name in its own folder, flushed, and only then given its name.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace vkrelease {

// everyone (0644) for served files and the public key document, ownerOnly (0600) for the
// private key.
using Access = platform::fs::Access;

// A file being written. Unless it is placed, the temporary is removed when the object goes.
class StagedFile {
public:
    // A new temporary in `folder`, which must exist.
    static base::Result<StagedFile> create(const std::string& folder);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    base::Status write(const void* data, std::size_t size);
    // Flushes and closes the temporary, sets its access and renames it to `target`, replacing a
    // file that is there.
    base::Status replace(const std::string& target, Access access);
    // The same, but fails when `target` exists, whatever it is; then nothing is changed.
    base::Status placeNew(const std::string& target, Access access);

private:
    explicit StagedFile(platform::fs::File file);
    base::Status finish(Access access);

    platform::fs::File file_;
    std::string tempPath_;
    bool placed_ = false;
};

// The whole of `bytes` as the file `target`, replacing it in one step.
base::Status replaceFile(const std::string& target, std::string_view bytes, Access access);
// The whole of `bytes` as the new file `target`; fails when it exists.
base::Status createNewFile(const std::string& target, std::string_view bytes, Access access);

}  // namespace vkrelease
