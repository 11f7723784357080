// Object download with resume: one object of a release from the server's "objects/" into its
// partial download in the data folder, verified, then renamed to its place in a slot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/http.h"
#include "update/delta.h"
#include "update/installer.h"

namespace update {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;

// Large enough that a fast link is not slowed by per-block overhead, small enough to stay fixed.
constexpr std::size_t blockSize = 256 * 1024;

// The progress sink of one copy: every block that reached the file goes to the transfer.
struct meter {
    const Transfer& transfer;

    std::size_t Write(std::string_view block) {
        transfer.received(static_cast<std::int64_t>(block.size()));
        return block.size();
    }
};

// What the copy moved into the file, and the first failure of reading or writing.
struct Copied {
    std::int64_t bytes = 0;
    std::optional<base::Error> error;
};

// The resume offset from what stands at the partial download's name; anything but a regular
// file there is refused, because renaming or appending to it could land outside the data folder.
// A file that has another name as well is never written through: this name goes and the object
// starts over in a file of its own, which leaves the file of the other name as it was.
base::Result<std::int64_t> resumeOffset(const fs::Folder& data, const std::string& name, std::int64_t size) {
    base::Result<fs::Info> info = data.status(name);
    if (!info) return 0;
    if (info->kind != fs::Kind::regular) return base::fail("unexpected partial file");
    if (info->links > 1) {
        if (base::Status removed = data.remove(name); !removed) return base::fail(removed.error());
        return 0;
    }
    return info->size <= size ? info->size : 0;
}

base::Result<http::Request> objectRequest(const std::string& url, std::int64_t offset) {
    base::Result<http::Request> request = http::newRequest("GET", url);
    if (!request) return request;
    // The object is hashed as stored, so no transfer encoding may come between.
    request->headers.push_back({"Accept-Encoding", "identity"});
    if (offset > 0) request->headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    return request;
}

// Accepts the answers that carry the object from `offset` (or from 0), and says from where.
base::Result<std::int64_t> acceptedOffset(const http::Response& response, std::int64_t offset,
                                          std::int64_t size) {
    const int status = response.status();
    if (status == 404 || status == 410) return base::fail(errReleaseChanged);
    if (status == 200) return 0;
    if (status == 206) {
        const std::string expected =
            "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
        if (response.header("Content-Range") == expected) return offset;
    }
    return base::fail("download failed (" + response.statusLine() + ")");
}

// Opened from the data folder and never through a link, so that whatever was planted at the name
// since the check of resumeOffset is refused rather than written: from 0 the old name goes and a
// new file is made, and a file to append to must still be a regular file of one name.
base::Result<fs::File> openPartial(const fs::Folder& data, const std::string& name, std::int64_t offset) {
    if (offset == 0) {
        if (data.status(name)) {
            if (base::Status removed = data.remove(name); !removed) return base::fail(removed.error());
        }
        return data.openFile(name, fs::Mode::writeCreateNew);
    }
    base::Result<fs::File> file = data.openFile(name, fs::Mode::appendExisting);
    if (!file) {
        if (base::is(file.error(), fs::errNotRegular)) return base::fail("unexpected partial file");
        return file;
    }
    base::Result<fs::Info> info = file->status();
    if (!info) return base::fail(info.error());
    if (info->links > 1) return base::fail("unexpected partial file");
    return file;
}

// Reads at most `limit` bytes of the body; each block goes to the file first and only then to the
// meter, so progress never counts a byte that is not on disk.
Copied copyBody(http::Response& response, fs::File& file, meter& progress, std::int64_t limit) {
    Copied copied;
    const std::unique_ptr<char[]> buffer(new char[blockSize]);
    while (copied.bytes < limit) {
        // Between blocks: a transfer that the fill no longer needs ends here, its prefix kept.
        if (progress.transfer.stopped()) {
            copied.error = base::Error(errTransferStopped);
            break;
        }
        const std::int64_t left = limit - copied.bytes;
        const std::size_t want =
            left < static_cast<std::int64_t>(blockSize) ? static_cast<std::size_t>(left) : blockSize;
        base::Result<std::size_t> got = response.read(buffer.get(), want);
        if (!got) {
            copied.error = got.error();
            break;
        }
        if (*got == 0) break;
        if (base::Status written = file.write(buffer.get(), *got); !written) {
            copied.error = written.error();
            break;
        }
        copied.bytes += static_cast<std::int64_t>(*got);
        progress.Write(std::string_view(buffer.get(), *got));
    }
    return copied;
}

// A complete partial download either lands at its destination or goes. The destination's
// folders are reached from the data folder without following a link, so that a slot folder
// swapped for a link meanwhile cannot take the object out of the data folder.
base::Status place(const fs::Folder& data, const std::string& name, const entry& e,
                   const std::string& destination) {
    if (!matches(fs::join(data.path(), name), e)) {
        (void)data.remove(name);
        return base::fail("file verification failed");
    }
    base::Result<fs::Folder> into = data.openFoldersTo(fs::parent(destination));
    if (!into) return base::fail(into.error());
    return data.rename(name, *into, fs::baseName(destination));
}

// The download of the whole object from `offset`, as one request; or from `whole`, an answer of
// the whole object that a range request already received.
base::Status download(const installer& self, const fs::Folder& data, const std::string& name, const entry& e,
                      const std::string& destination, std::int64_t offset, const Transfer& transfer,
                      std::optional<http::Response> whole) {
    if (offset >= e.Size && e.Size != 0) return place(data, name, e, destination);
    if (transfer.stopped()) return base::fail(errTransferStopped);
    base::Result<http::Response> response = [&]() -> base::Result<http::Response> {
        if (whole) return std::move(*whole);
        base::Result<http::Request> request = objectRequest(self.baseURL + "objects/" + e.SHA256, offset);
        if (!request) return base::fail(request.error());
        // The installer's own client: its long limit covers the body, unlike the record's short one.
        return self.client.send(*request);
    }();
    if (!response) return base::fail(response.error());
    // From here the response lives to the end of this scope, past the verification and rename.
    base::Result<std::int64_t> accepted = acceptedOffset(*response, offset, e.Size);
    if (!accepted) return base::fail(accepted.error());

    base::Result<fs::File> file = openPartial(data, name, *accepted);
    if (!file) return base::fail(file.error());
    transfer.found(*accepted);
    meter progress{.transfer = transfer};
    // One byte past the rest shows a server that sends too much.
    const Copied copied = copyBody(*response, *file, progress, e.Size - *accepted + 1);
    const base::Status closed = file->close();
    if (copied.error) return base::fail(*copied.error);
    if (!closed) return base::fail(closed.error());
    if (copied.bytes != e.Size - *accepted) return base::fail("incomplete transfer");
    return place(data, name, e, destination);
}

// Progress of one object that never goes back nor counts a byte twice: a download that starts
// over after an assembly, or after a whole answer, reports only what passes the count so far.
class Monotonic {
public:
    explicit Monotonic(const Transfer& outer)
        : transfer{.found = [this](std::int64_t position) { found(position); },
                   .received = [this](std::int64_t bytes) { received(bytes); },
                   .stopped = outer.stopped,
                   .sources = outer.sources},
          outer_(outer) {}
    Monotonic(const Monotonic&) = delete;
    Monotonic& operator=(const Monotonic&) = delete;

    const Transfer transfer;

private:
    // Bytes found on disk are counted without a report, bytes that arrive with one.
    void found(std::int64_t position) {
        position_ = position;
        if (position_ > reported_) outer_.found(ahead());
    }
    void received(std::int64_t bytes) {
        position_ += bytes;
        if (position_ > reported_) outer_.received(ahead());
    }
    std::int64_t ahead() {
        const std::int64_t bytes = position_ - reported_;
        reported_ = position_;
        return bytes;
    }

    const Transfer& outer_;
    std::int64_t position_ = 0;
    std::int64_t reported_ = 0;
};

}  // namespace

const base::Error errTransferStopped("transfer stopped");

base::Status installer::fetch(const entry& e, const std::string& destination, std::int64_t doneBefore,
                              std::int64_t total) const {
    std::int64_t done = doneBefore;
    const Transfer alone{.found = [&](std::int64_t bytes) { done += bytes; },
                         .received =
                             [&](std::int64_t bytes) {
                                 done += bytes;
                                 report("Downloading", done, total);
                             },
                         .stopped = [] { return false; }};
    return fetch(e, destination, alone);
}

base::Status installer::fetch(const entry& e, const std::string& destination,
                              const Transfer& transfer) const {
    const std::string name = fs::baseName(paths::partial(root, e.SHA256));
    base::Result<fs::Folder> data = fs::Folder::open(root);
    if (!data) return base::fail(data.error());
    base::Result<std::int64_t> offset = resumeOffset(*data, name, e.Size);
    if (!offset) return base::fail(offset.error());
    // A zero-size object is always asked for, so that a stale empty file proves nothing.
    if (*offset >= e.Size && e.Size != 0) return place(*data, name, e, destination);
    if (transfer.stopped()) return base::fail(errTransferStopped);

    Monotonic counted(transfer);
    const Transfer& progress = counted.transfer;
    std::optional<delta::Plan> plan = delta::plan(*this, e, *offset, progress);
    if (!plan) return download(*this, *data, name, e, destination, *offset, progress, std::nullopt);

    base::Result<fs::File> file = openPartial(*data, name, *offset);
    if (!file) return base::fail(file.error());
    progress.found(*offset);
    base::Result<delta::Assembled> assembled = delta::assemble(*this, e, *plan, *file, progress);
    const base::Status closed = file->close();
    if (!assembled) return base::fail(assembled.error());
    if (!closed) return base::fail(closed.error());
    if (assembled->whole) {
        return download(*this, *data, name, e, destination, 0, progress, std::move(assembled->whole));
    }
    if (assembled->complete) {
        base::Status placed = place(*data, name, e, destination);
        // A list that put a local chunk where the object has other bytes: the whole object, once.
        if (placed || !assembled->usedLocal || fs::linkStatus(fs::join(data->path(), name))) return placed;
    }
    offset = resumeOffset(*data, name, e.Size);
    if (!offset) return base::fail(offset.error());
    return download(*this, *data, name, e, destination, *offset, progress, std::nullopt);
}

}  // namespace update
