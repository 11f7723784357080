// The update attempt: confirms the active slot, or builds the current release in the other slot
// from local copies and downloads and flips the pointer last.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "platform/fs.h"
#include "update/installer.h"
#include "update/release.h"

namespace update {
namespace {

namespace fs = platform::fs;

using PathSet = std::unordered_set<std::string>;

// The installed slot as this attempt found it.
struct Installation {
    char letter = 0;
    std::string bytes;
    release verified;
    std::string folder;
};

// The pointer's slot letter, or none when there is no pointer file at all.
base::Result<std::optional<char>> readPointer(const std::string& root) {
    base::Result<std::string> content = fs::readFile(paths::active(root));
    if (!content) {
        if (base::isNotFound(content.error())) return std::nullopt;
        return base::fail(content.error());
    }
    if (*content != "a" && *content != "b") return base::fail("invalid active slot");
    return (*content)[0];
}

// The active slot's record, verified, and its folder tidied of files that the record does not list.
base::Result<Installation> openInstallation(const installer& self, char letter) {
    LocalResult record = self.local(letter);
    if (record.error) return base::fail(*record.error);
    Installation active{.letter = letter,
                        .bytes = std::move(record.bytes),
                        .verified = std::move(*record.verified),
                        .folder = paths::slotFolder(self.root, letter)};
    // A missing active folder is no reason to refuse; the verification pass will find it empty.
    if (base::Status tidied = inspect(active.folder, &active.verified, nullptr);
        !tidied && !base::isNotFound(tidied.error())) {
        return base::fail(tidied.error());
    }
    return active;
}

bool conflicts(const release& fresh, const std::string& freshBytes, const Installation& active) {
    if (fresh.Build < active.verified.Build) return true;
    return fresh.Build == active.verified.Build && freshBytes != active.bytes;
}

PathSet wantedSet(const release& fresh) {
    PathSet wanted;
    for (const entry& e : fresh.Files) wanted.insert(pathKey(e.Path));
    return wanted;
}

std::int64_t totalSize(const release& fresh) {
    std::int64_t total = 0;
    for (const entry& e : fresh.Files) total += e.Size;
    return total;
}

// Every file of the new release that the active slot already holds correctly, by its exact Path.
PathSet verifyActive(const installer& self, const release& fresh, const Installation& active,
                     std::int64_t total) {
    PathSet reusable;
    std::int64_t done = 0;
    for (const entry& e : fresh.Files) {
        self.report("Verifying game", done, total);
        if (matches(fs::join(active.folder, e.Path), e)) reusable.insert(e.Path);
        done += e.Size;
    }
    return reusable;
}

// The target's old record, or none when it has never been written.
base::Result<std::optional<release>> targetRecord(const installer& self, char letter) {
    LocalResult record = self.local(letter);
    if (!record.error) return std::move(record.verified);
    if (base::isNotFound(*record.error)) return std::optional<release>();
    return base::fail(*record.error);
}

// One entry of the fill: kept when the target already holds it, else copied or downloaded.
base::Status place(const installer& self, const entry& e, const std::string& targetFolder,
                   const Installation* active, const PathSet& reusable, std::int64_t done,
                   std::int64_t total) {
    const std::string destination = fs::join(targetFolder, e.Path);
    if (matches(destination, e)) return {};
    if (base::Status made = fs::createFolders(fs::parent(destination)); !made) return made;
    if (active == nullptr || !reusable.contains(e.Path)) return self.fetch(e, destination, done, total);
    self.report("Installing", done, total);
    if (base::Status copied = copyFile(fs::join(active->folder, e.Path), destination); !copied) return copied;
    if (!matches(destination, e)) return base::fail("copy verification failed");
    return {};
}

base::Status fill(const installer& self, const release& fresh, const std::string& targetFolder,
                  const Installation* active, const PathSet& reusable, std::int64_t total) {
    std::int64_t done = 0;
    for (const entry& e : fresh.Files) {
        if (base::Status placed = place(self, e, targetFolder, active, reusable, done, total); !placed) {
            return placed;
        }
        done += e.Size;
    }
    return {};
}

}  // namespace

base::Result<std::string> installer::attempt() const {
    report("Checking for updates", 0, 0);

    base::Result<std::optional<char>> pointer = readPointer(root);
    if (!pointer) return base::fail(pointer.error());
    std::optional<Installation> active;
    if (*pointer) {
        base::Result<Installation> opened = openInstallation(*this, **pointer);
        if (!opened) return base::fail(opened.error());
        active = std::move(*opened);
    }

    IndexResult remote = index();
    const bool offline = remote.error.has_value();
    if (offline && !active) {
        return base::fail(base::Error::wrap("connect to the internet to install: " + remote.error->message(),
                                            *remote.error));
    }
    // Offline, the installed record is confirmed against itself.
    const std::string recordBytes = offline ? active->bytes : std::move(remote.bytes);

    base::Result<release> fresh = verify(recordBytes, key);
    if (!fresh) return base::fail(fresh.error());
    if (active && conflicts(*fresh, recordBytes, *active)) return base::fail("conflicting release");

    const PathSet wanted = wantedSet(*fresh);
    const std::int64_t total = totalSize(*fresh);

    PathSet reusable;
    if (active) {
        reusable = verifyActive(*this, *fresh, *active, total);
        if (reusable.size() == fresh->Files.size() && fresh->Build == active->verified.Build) {
            return paths::gameExecutable(active->folder);
        }
    }
    if (offline) return base::fail("reconnect to repair your game");

    const char target = *pointer == 'a' ? 'b' : 'a';
    const std::string targetFolder = paths::slotFolder(root, target);
    if (base::Status made = fs::createFolders(targetFolder); !made) return base::fail(made.error());
    base::Result<std::optional<release>> old = targetRecord(*this, target);
    if (!old) return base::fail(old.error());
    if (base::Status tidied = inspect(targetFolder, *old ? &**old : nullptr, &wanted); !tidied) {
        return base::fail(tidied.error());
    }
    // The record goes in before any file, so that a cut-off fill is recognised and continued.
    if (base::Status stored = store(paths::record(root, target), recordBytes); !stored) {
        return base::fail(stored.error());
    }
    if (base::Status filled = fill(*this, *fresh, targetFolder, active ? &*active : nullptr, reusable, total);
        !filled) {
        return base::fail(filled.error());
    }
    // The pointer moves last: only now is every file of the target verified in place.
    if (base::Status flipped = store(paths::active(root), std::string(1, target)); !flipped) {
        return base::fail(flipped.error());
    }
    return paths::gameExecutable(targetFolder);
}

base::Result<std::string> installer::run() const {
    base::Result<std::string> first = attempt();
    if (first || !base::is(first.error(), errReleaseChanged)) return first;
    // The object vanished under the record: one fresh look at the server, and that is final.
    return attempt();
}

}  // namespace update
