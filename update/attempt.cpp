// The update attempt: confirms the active slot, or builds the current release in the other slot
// from local copies and downloads and flips the pointer last.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "update/fill.h"
#include "update/installer.h"
#include "update/release.h"
#include "update/verification.h"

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

// The target's old record, or none when it has never been written.
base::Result<std::optional<release>> targetRecord(const installer& self, char letter) {
    LocalResult record = self.local(letter);
    if (!record.error) return std::move(record.verified);
    if (base::isNotFound(*record.error)) return std::optional<release>();
    return base::fail(*record.error);
}

// Append access is the least that a flush needs on Windows, and it changes nothing in the file.
base::Status flushFile(const std::string& path) {
    base::Result<fs::File> file = fs::open(path, fs::Mode::appendExisting);
    if (!file) return base::fail(file.error());
    base::Status flushed = file->flush();
    base::Status closed = file->close();
    if (!flushed) return flushed;
    return closed;
}

// Flushes every file of the release, up to `threads` at once: a release of many small files waits
// mostly for the disk's confirmations, and those of several files come together. The error is that
// of the first failing file in release order, as one file after the other would meet it.
base::Status flushFiles(const release& fresh, const std::string& targetFolder, unsigned threads) {
    const std::vector<entry>& files = fresh.Files;
    std::vector<std::optional<base::Error>> errors(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr thrown;
    std::atomic_flag thrownTaken = ATOMIC_FLAG_INIT;
    auto work = [&] {
        // Whatever escapes a helper would end the process; the caller meets it instead.
        try {
            // One at a time stops at the first failure, as before.
            for (std::size_t i = next++; i < files.size() && !(threads <= 1 && failed); i = next++) {
                base::Status flushed = flushFile(fs::join(targetFolder, files[i].Path));
                if (!flushed) {
                    errors[i] = flushed.error();
                    failed = true;
                }
            }
        } catch (...) {
            if (!thrownTaken.test_and_set()) thrown = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads > 1 ? threads - 1 : 0);
        while (helpers.size() + 1 < threads && helpers.size() + 1 < files.size()) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // the helpers made so far and the caller flush them all
    } catch (const std::bad_alloc&) {
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    if (thrown) std::rethrow_exception(thrown);
    for (const std::optional<base::Error>& error : errors) {
        if (error) return base::fail(*error);
    }
    return {};
}

// Puts every file of the release in the target, and every folder on its way from the slot folder,
// on stable storage, so that a power loss after the flip cannot leave the new slot active with
// empty or partial files. That includes the files that the fill found in place: an earlier attempt
// that was cut off may have written them moments ago. One pass at the end costs a fraction of a
// flush per file as it is written (bench/durability_bench.cpp), and a flush of a file already on
// disk costs little; each folder is flushed once, after every file.
base::Status makeDurable(const release& fresh, const std::string& targetFolder, unsigned threads) {
    if (base::Status flushed = flushFiles(fresh, targetFolder, threads); !flushed) return flushed;
    std::set<std::string> folders{targetFolder};
    for (const entry& e : fresh.Files) {
        for (std::size_t slash = e.Path.find('/'); slash != std::string::npos;
             slash = e.Path.find('/', slash + 1)) {
            folders.insert(fs::join(targetFolder, e.Path.substr(0, slash)));
        }
    }
    for (const std::string& folder : folders) {
        if (base::Status flushed = fs::flushFolder(folder); !flushed) return flushed;
    }
    return {};
}

}  // namespace

base::Result<std::optional<char>> readPointer(const std::string& root) {
    // Two bytes tell a valid pointer from every invalid one; a link, pipe or device is refused.
    base::Result<std::string> content = fs::readRegularFile(paths::active(root), 2);
    if (!content) {
        if (base::isNotFound(content.error())) return std::nullopt;
        return base::fail(content.error());
    }
    if (*content != "a" && *content != "b") return base::fail("invalid active slot");
    return (*content)[0];
}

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
        return base::fail(base::Error::withContext("connect to the internet to install", *remote.error));
    }
    // Offline, the installed record is confirmed against itself.
    const std::string recordBytes = offline ? active->bytes : std::move(remote.bytes);

    // The active slot's own record passed verify with this key a moment ago (local): the same
    // bytes, offline always and online whenever nothing changed, need no second look.
    base::Result<release> fresh = active && recordBytes == active->bytes
                                      ? base::Result<release>(active->verified)
                                      : verify(recordBytes, key);
    if (!fresh) return base::fail(fresh.error());
    if (active && conflicts(*fresh, recordBytes, *active)) return base::fail("conflicting release");

    const PathSet wanted = wantedSet(*fresh);
    const std::int64_t total = totalSize(*fresh);

    PathSet reusable;
    if (active) {
        reusable = verifyActive(report, fresh->Files, active->folder, total);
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
    if (base::Status filled =
            fill(*this, fresh->Files, targetFolder, active ? &active->folder : nullptr, reusable, total);
        !filled) {
        return base::fail(filled.error());
    }
    if (base::Status durable = makeDurable(*fresh, targetFolder, inFlight); !durable) {
        return base::fail(durable.error());
    }
    // The pointer moves last: only now is every file of the target verified in place and on disk.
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
