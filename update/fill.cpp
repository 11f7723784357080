// The fill: entries handed out in release order to up to `inFlight` threads (the worker among
// them), each placed whole; results decided in release order, so that a fill of many files at once
// ends as the fill of one after the other would.
#include "update/fill.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "update/installer.h"
#include "update/release.h"

namespace update {
namespace {

namespace fs = platform::fs;

constexpr std::size_t none = static_cast<std::size_t>(-1);

// Tidying never removes folders, so a release that turns a folder into a file would find the
// emptied folder tree at the file's place and fail on every start. A tree that holds nothing but
// folders is removed; anything else in it is left for the placing to report.
base::Status clearFolderTree(const std::string& destination) {
    const base::Result<fs::Info> info = fs::linkStatus(destination);
    if (!info || info->kind != fs::Kind::folder) return {};
    std::vector<std::string> folders;
    bool onlyFolders = true;
    base::Status walked =
        fs::walk(destination, [&](const std::string& path, const base::Result<fs::Info>& item) {
            if (!item) return base::Status(base::fail(item.error()));
            if (item->kind != fs::Kind::folder) {
                onlyFolders = false;
                return base::Status(base::fail("not only folders"));
            }
            folders.push_back(path);
            return base::Status();
        });
    if (!onlyFolders) return {};
    if (!walked) return walked;
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        if (base::Status removed = fs::remove(*folder); !removed) return removed;
    }
    return {};
}

class Fill {
public:
    Fill(const installer& self, const std::vector<entry>& files, const std::string& targetFolder,
         const std::string* activeFolder, const std::unordered_set<std::string>& reusable, std::int64_t total)
        : self_(self),
          files_(files),
          targetFolder_(targetFolder),
          activeFolder_(activeFolder),
          reusable_(reusable),
          total_(total),
          settled_(files.size(), false),
          errors_(files.size()),
          firstOfObject_(files.size(), none) {
        // The first entry of each object downloads it; the others copy it from there, so that
        // no two transfers ever share the object's partial download.
        std::unordered_map<std::string, std::size_t> first;
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto [at, fresh] = first.emplace(files[i].SHA256, i);
            if (!fresh) firstOfObject_[i] = at->second;
        }
    }

    base::Status run() {
        // The worker is one of the threads; helpers are added as the fill may have more in flight.
        // Room for every helper before the first starts: a vector that grew, and failed to, while
        // a helper ran would destroy that running thread and end the process.
        try {
            helpers_.reserve(std::min(most(true), files_.size()));
        } catch (const std::bad_alloc&) {
        }
        grow();
        work();
        // No helper is added once the worker has found nothing left to hand out.
        std::size_t started = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            started = helpers_.size();
        }
        for (std::size_t i = 0; i < started; ++i) helpers_[i].join();
        if (thrown_) std::rethrow_exception(thrown_);
        if (failed_ == none) return {};
        return base::fail(*errors_[failed_]);
    }

private:
    // The most entries in flight: `inFlight`, or `inFlightStreams` when the client's requests go as
    // streams of one connection. One stays one, for a fixed order of writes.
    std::size_t most(bool multiplexing) const {
        const std::size_t bound = std::max(self_.inFlight, 1u);
        if (bound == 1 || !multiplexing) return bound;
        return std::max<std::size_t>(bound, self_.inFlightStreams);
    }

    // Starts helpers until the threads (the worker among them) reach the bound, or the entries
    // still to hand out.
    void grow() {
        if (files_.empty()) return;
        const std::size_t wanted = std::min(most(self_.client.multiplexes()), files_.size()) - 1;
        std::lock_guard<std::mutex> hold(lock_);
        while (helpers_.size() < std::min(wanted, helpers_.capacity()) && more()) {
            try {
                helpers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                return;  // the threads made so far do the fill
            }
        }
    }

    // Whether entries remain to be handed out; with lock_ held.
    bool more() const { return next_ < files_.size() && (failed_ == none || next_ <= failed_); }

    // Takes the entries in release order; none past the first that failed.
    void work() {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (!more()) return;
                index = next_++;
            }
            base::Status placed;
            std::exception_ptr thrown;
            // Whatever escapes a helper would end the process; the worker meets it instead.
            try {
                placed = place(index);
            } catch (...) {
                thrown = std::current_exception();
                placed = base::fail("fill stopped");
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                settled_[index] = true;
                if (thrown && !thrown_) thrown_ = std::move(thrown);
                if (!placed) {
                    errors_[index] = placed.error();
                    if (failed_ == none || index < failed_) failed_ = index;
                }
            }
            settledChanged_.notify_all();
            // What the entry has not reported yet is done now, whichever way it was placed.
            if (placed) count(files_[index].Size - counted(index), std::nullopt);
            // The first responses tell whether the transfers are streams of one connection.
            grow();
        }
    }

    // An entry after the first failure will never count; one before it still might.
    bool stopped(std::size_t index) {
        std::lock_guard<std::mutex> hold(lock_);
        return failed_ != none && failed_ < index;
    }

    // Moves done on and, with a text, reports; reports leave one thread at a time, in the order
    // of the counts, so they never go backwards.
    void count(std::int64_t bytes, const std::optional<std::string>& text, std::size_t index = none) {
        std::lock_guard<std::mutex> hold(reportLock_);
        done_ += bytes;
        if (index != none) countedOf_[index] += bytes;
        if (text) self_.report(*text, done_, total_);
    }

    std::int64_t counted(std::size_t index) {
        std::lock_guard<std::mutex> hold(reportLock_);
        auto at = countedOf_.find(index);
        return at == countedOf_.end() ? 0 : at->second;
    }

    // One entry: kept when the target already holds it, else copied or downloaded.
    base::Status place(std::size_t index) {
        const entry& e = files_[index];
        const std::string destination = fs::join(targetFolder_, e.Path);
        if (matches(destination, e)) return {};
        if (base::Status cleared = clearFolderTree(destination); !cleared) return cleared;
        // The destination's folders are made and held from the data folder, none through a link:
        // a slot folder swapped for a link during the fill cannot take a write out of the data folder.
        base::Result<fs::Folder> data = fs::Folder::open(self_.root);
        if (!data) return base::fail(data.error());
        base::Result<fs::Folder> parent = data->openFoldersTo(fs::parent(destination));
        if (!parent) return base::fail(parent.error());
        std::optional<std::string> source;
        if (activeFolder_ != nullptr && reusable_.contains(e.Path)) {
            source = fs::join(*activeFolder_, e.Path);
        } else if (firstOfObject_[index] != none) {
            if (!settledWell(firstOfObject_[index])) return base::fail(errTransferStopped);
            source = fs::join(targetFolder_, files_[firstOfObject_[index]].Path);
        }
        if (!source) {
            const Transfer transfer{
                .found = [this, index](std::int64_t bytes) { count(bytes, std::nullopt, index); },
                .received = [this, index](std::int64_t bytes) { count(bytes, "Downloading", index); },
                .stopped = [this, index] { return stopped(index); },
                .sources = chunkSources(e, destination)};
            return self_.fetch(e, destination, transfer);
        }
        count(0, "Installing");
        // A copy makes a new file: a hard link planted at the name is never written through.
        if (base::Status copied = copyInto(*source, *parent, fs::baseName(destination)); !copied)
            return copied;
        if (!matches(destination, e)) return base::fail("copy verification failed");
        return {};
    }

    // The older versions of a file that has a chunk list: the active slot's, which is never
    // written, and what an earlier release left at the destination, which is replaced only by
    // the rename of the finished download.
    std::vector<std::string> chunkSources(const entry& e, const std::string& destination) const {
        std::vector<std::string> sources;
        if (e.Chunks.empty()) return sources;
        if (activeFolder_ != nullptr) sources.push_back(fs::join(*activeFolder_, e.Path));
        sources.push_back(destination);
        return sources;
    }

    // Waits until the entry has been placed or has failed; true when it is in place.
    bool settledWell(std::size_t index) {
        std::unique_lock<std::mutex> hold(lock_);
        settledChanged_.wait(hold, [&] { return settled_[index]; });
        return !errors_[index];
    }

    const installer& self_;
    const std::vector<entry>& files_;
    const std::string& targetFolder_;
    const std::string* activeFolder_;
    const std::unordered_set<std::string>& reusable_;
    const std::int64_t total_;

    std::mutex lock_;
    std::condition_variable settledChanged_;
    std::vector<bool> settled_;                       // guarded by lock_
    std::vector<std::optional<base::Error>> errors_;  // guarded by lock_
    std::size_t next_ = 0;                            // guarded by lock_
    std::size_t failed_ = none;                       // guarded by lock_: the first failing entry
    std::exception_ptr thrown_;                       // guarded by lock_
    std::vector<std::thread> helpers_;                // guarded by lock_; never past its capacity
    std::vector<std::size_t> firstOfObject_;          // none, or the first entry of the same object; set once

    std::mutex reportLock_;
    std::int64_t done_ = 0;                                    // guarded by reportLock_
    std::unordered_map<std::size_t, std::int64_t> countedOf_;  // guarded by reportLock_
};

}  // namespace

base::Status fill(const installer& self, const std::vector<entry>& files, const std::string& targetFolder,
                  const std::string* activeFolder, const std::unordered_set<std::string>& reusable,
                  std::int64_t total) {
    return Fill(self, files, targetFolder, activeFolder, reusable, total).run();
}

}  // namespace update
