// Slot inspection: every file of a slot folder is accounted for by its record, moved aside,
// or removed when the release about to be installed drops it.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs.h"
#include "update/installer.h"
#include "update/release.h"

namespace update {
namespace {

namespace fs = platform::fs;

// The state of one call: made afresh, dropped at its end.
class Inspection {
public:
    Inspection(const std::string& folder, const release* record, const std::unordered_set<std::string>* keep)
        : folder_(folder), name_(fs::baseName(folder)), record_(record), keep_(keep) {
        if (record_ == nullptr) return;
        for (const entry& e : record_->Files) listed_.emplace(pathKey(e.Path), e.Path);
    }

    base::Status visit(const std::string& path, const base::Result<fs::Info>& info) {
        if (!info) return base::fail(info.error());
        // Folders stay, also when moves leave them empty; the walk descends into them.
        if (info->kind == fs::Kind::folder) return {};

        auto relative = fs::relative(folder_, path);
        if (!relative) return refuse("");
        // Only something other than a real folder can stand where the slot folder should be.
        if (path == folder_ || *relative == ".") return refuse(".");
        if (!isLocal(*relative) || info->kind != fs::Kind::regular) return refuse(*relative);

        const std::string key = keyOf(*relative);
        if (const auto found = listed_.find(key); found != listed_.end()) {
            if (keep_ == nullptr || keep_->contains(key)) return {};
            if (isTheListedFile(path, found->second)) return fs::remove(path);
            // A case twin of the listed file on a file system that tells them apart: no record
            // lists it, so it is preserved like any other stranger.
            return preserve(path, *relative);
        }
        if (record_ == nullptr) {
            return base::fail("folder has no signed installation record: " + fs::join(folder_, *relative));
        }
        return preserve(path, *relative);
    }

private:
    base::Status refuse(const std::string& relative) const {
        return base::fail("unsupported link or special file in " + name_ + ": " + relative);
    }

    // The very file that the record lists: the listed path names it on this file system, by the
    // same text or, where the system folds case, as the same file.
    bool isTheListedFile(const std::string& path, const std::string& listedPath) const {
        const std::string listed = fs::join(folder_, listedPath);
        return listed == path || fs::sameFile(listed, path);
    }

    static std::string keyOf(std::string relative) {
        std::ranges::replace(relative, '\\', '/');
        return pathKey(relative);
    }

    // A file that no record accounts for is never deleted: it goes, with its relative path in its
    // on-disk case, into the one preserved folder of this call beside the slot.
    base::Status preserve(const std::string& path, const std::string& relative) {
        if (!preserved_) {
            auto made = fs::createTempFolder(fs::parent(folder_), "preserved-" + name_ + "-");
            if (!made) return base::fail(made.error());
            preserved_ = std::move(*made);
        }
        const std::string destination = fs::join(*preserved_, relative);
        if (auto parents = fs::createFolders(fs::parent(destination)); !parents) return parents;
        return fs::rename(path, destination);
    }

    const std::string& folder_;
    const std::string name_;
    const release* record_;
    const std::unordered_set<std::string>* keep_;
    std::unordered_map<std::string, std::string> listed_;  // path key to the record's own Path
    std::optional<std::string> preserved_;
};

}  // namespace

base::Status inspect(const std::string& folder, const release* record,
                     const std::unordered_set<std::string>* keep) {
    Inspection inspection(folder, record, keep);
    return fs::walk(folder, [&](const std::string& path, const base::Result<fs::Info>& info) {
        return inspection.visit(path, info);
    });
}

}  // namespace update
