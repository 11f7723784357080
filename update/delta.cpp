/*
 * Plans and carries out the rebuilding of an object from chunks that local files already hold and
 * ranges fetched for the rest. Planning fetches the list the entry names, cuts the sources by the
 * same sizes, matches chunks by hash and turns the result into ordered steps; if any of that
 * fails, or saves too little, there is no plan. Assembly then appends the steps to the partial
 * download strictly in order, so each step relies on the one before having reached the file.
 * Pieces hold views into the plan's list, which must outlive them. Local trouble during assembly
 * ends it early without an error, and the caller carries on with the whole object.
 */
#include "update/delta.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/crypto.h"

namespace update::delta {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;
namespace crypto = platform::crypto;

// Size of one read from a source or from a range's body, and the amount of checked local bytes
// that assemble gathers before it writes.
constexpr std::size_t blockSize = 256 * 1024;

base::Result<http::Request> getRequest(const std::string& url) {
    base::Result<http::Request> request = http::newRequest("GET", url);
    if (!request) return request;
    // Ranges, lengths and digests all count the stored bytes, so an encoded body would fail these
    // checks.
    request->headers.push_back({"Accept-Encoding", "identity"});
    return request;
}

// A request of bytes [first, last] of the object at `url`.
base::Result<http::Request> rangeRequest(const std::string& url, std::int64_t first, std::int64_t last) {
    base::Result<http::Request> request = getRequest(url);
    if (request)
        request->headers.push_back({"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)});
    return request;
}

// The Content-Range of an answer that holds exactly bytes [first, last] of `total`.
std::string contentRange(std::int64_t first, std::int64_t last, std::int64_t total) {
    // For first 0, last 255 and total 1000 this gives "bytes 0-255/1000". Callers compare the
    // header as a whole string, so an answer with another total or an unknown one does not match.
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

// The object named by the entry, read within its bound and checked against its digest before
// anything reads it; none on any failure.
std::optional<std::string> fetchNamed(const installer& self, const entry& e) {
    base::Result<http::Request> request = getRequest(self.baseURL + "objects/" + e.Chunks);
    if (!request) return std::nullopt;
    base::Result<http::Response> response = self.client.send(*request);
    if (!response || response->status() != 200) return std::nullopt;
    const std::int64_t bound = chunks::maxListBytes(e.Size);
    // One byte beyond the bound is asked for, so that a list of exactly the bound passes while a
    // longer one shows itself by its size.
    http::LimitedBody body = http::readLimited(*response, bound + 1);
    if (body.error || static_cast<std::int64_t>(body.bytes.size()) > bound) return std::nullopt;
    if (crypto::digestText(crypto::sha256(body.bytes)) != e.Chunks) return std::nullopt;
    return std::move(body.bytes);
}

// Cuts one source as the publisher cut the object, handing each chunk to `chunk` with where it
// lies. A source that cannot be read only gives fewer chunks; a link planted at its name is not
// followed.
void cutSource(const std::string& path, const chunks::Sizes& sizes, const Transfer& transfer,
               const std::function<void(std::uint32_t, const crypto::Digest&, std::int64_t)>& chunk) {
    base::Result<fs::File> file = fs::openRegular(path);
    if (!file) return;
    std::int64_t at = 0;
    // The position moves on only after the callback, so each chunk is reported by its start:
    // lengths 100 and 50 are reported at 0 and 100.
    chunks::Cutter cutter(sizes, [&](std::uint32_t length, const crypto::Digest& digest) {
        chunk(length, digest, at);
        at += length;
    });
    const std::unique_ptr<char[]> buffer(new char[blockSize]);
    for (;;) {
        // A stop leaves without finishing the cutter, because the bytes read so far end at an
        // arbitrary place and not at the end of the file.
        if (transfer.stopped()) return;
        base::Result<std::size_t> got = file->read(buffer.get(), blockSize);
        if (!got || *got == 0) break;
        cutter.update(buffer.get(), *got);
    }
    cutter.finish();
}

// The first `length` bytes of a digest, as a key. The view is good only while the digest lives, so
// a caller that keeps the key copies it into a string; `length` must not exceed the digest's size.
std::string_view hashKey(const crypto::Digest& digest, std::size_t length) {
    return {reinterpret_cast<const char*>(digest.data()), length};
}

// Notes where each wanted chunk of a list of every chunk lies in the sources.
std::unordered_map<std::string_view, Location> locate(const chunks::List& list, std::int64_t offset,
                                                      const std::vector<std::string>& sources,
                                                      const Transfer& transfer) {
    const std::vector<chunks::Chunk>& all = list.chunks;
    std::unordered_map<std::string_view, std::size_t> wanted;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A chunk that starts before the offset is left out, since pieces fetches its rest anyway.
        // Chunks with the same hash share one entry. The keys view into the list, which therefore
        // has to outlive both maps.
        if (all[i].offset >= offset) wanted.try_emplace(all[i].hash, i);
    }
    // The list may carry shortened hashes; the first one's length tells how much of each computed
    // digest to compare.
    const std::size_t hashLength = all.empty() ? 0 : all.front().hash.size();
    std::unordered_map<std::string_view, Location> found;
    for (std::size_t s = 0; s < sources.size() && !wanted.empty(); ++s) {
        cutSource(sources[s], list.sizes, transfer,
                  [&](std::uint32_t, const crypto::Digest& digest, std::int64_t at) {
                      // The stored key is the list's own view, not the digest's, because the
                      // digest may be gone after the callback. The first place found wins, so
                      // earlier sources are preferred.
                      if (auto hit = wanted.find(hashKey(digest, hashLength)); hit != wanted.end())
                          found.try_emplace(hit->first, Location{s, at});
                  });
    }
    return found;
}

// What the sources hold, cut and grouped as the publisher would have: each chunk's place by its
// hash bytes, and the list bytes of each group by its SHA-256.
struct Held {
    std::unordered_map<std::string, Location> chunks;
    std::unordered_map<std::string, std::string> groups;
};

// Cuts every source in full, whatever the resume offset, because a group's list can only be
// encoded from all of its chunks. Groups start afresh with each source.
Held hold(const chunks::Index& index, const std::vector<std::string>& sources, const Transfer& transfer) {
    Held held;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        std::vector<chunks::Cut> cuts;
        auto group = [&] {
            const std::string list = chunks::encodeGroup(cuts.data(), cuts.size(), index.hashBytes);
            const crypto::Digest digest = crypto::sha256(list);
            // Groups are keyed by the full digest, chunks only by its first hashBytes bytes; a
            // lookup must use the same length as the key it looks for.
            held.groups.try_emplace(std::string(hashKey(digest, digest.size())), list);
            cuts.clear();
        };
        cutSource(sources[s], index.sizes, transfer,
                  [&](std::uint32_t length, const crypto::Digest& digest, std::int64_t at) {
                      held.chunks.try_emplace(std::string(hashKey(digest, index.hashBytes)), Location{s, at});
                      cuts.push_back({length, digest});
                      if (chunks::groupEnds(index.grouping, static_cast<std::uint32_t>(cuts.size()), digest))
                          group();
                  });
        // The chunks left at the end of a source form a last group even though no group end was
        // met.
        if (!cuts.empty()) group();
    }
    return held;
}

// Bytes [from, from + length) of the pack: a bounded range answered exactly, or nothing.
std::optional<std::string> fetchPackRange(const installer& self, const chunks::Index& index,
                                          std::int64_t from, std::int64_t length) {
    // The last byte of a range is inclusive: from 1000 with length 500 asks for 1000-1499. The
    // length must be above zero.
    const std::int64_t last = from + length - 1;
    base::Result<http::Request> request = rangeRequest(self.baseURL + "objects/" + index.pack, from, last);
    if (!request) return std::nullopt;
    base::Result<http::Response> response = self.client.send(*request);
    // A 200 would carry the whole pack from its first byte, so only a partial answer is taken.
    if (!response || response->status() != 206) return std::nullopt;
    if (response->header("Content-Range") != contentRange(from, last, index.packSize)) return std::nullopt;
    http::LimitedBody body = http::readLimited(*response, length + 1);
    if (body.error || static_cast<std::int64_t>(body.bytes.size()) != length) return std::nullopt;
    return std::move(body.bytes);
}

// The list of every chunk from `offset` on, from an index: the groups that the sources hold
// are encoded locally, the others fetched from the pack and checked against their digests.
std::optional<chunks::List> listFromIndex(const installer& self, const chunks::Index& index,
                                          std::int64_t offset, const Held& held) {
    // Laid out at the pack's full size so that each group list can be put at its own listAt in
    // whatever order it is obtained. Lists of groups before the offset stay zero, and parsePack is
    // told the offset too.
    std::string pack(static_cast<std::size_t>(index.packSize), '\0');
    std::vector<std::size_t> missing;
    for (std::size_t g = 0; g < index.groups.size(); ++g) {
        const chunks::Group& group = index.groups[g];
        // A group that ends exactly at the offset is already in the partial download: one at 1000
        // of length 500 is skipped for offset 1500 but needed for 1499.
        if (group.offset + group.length <= offset) continue;
        auto hit = held.groups.find(std::string(hashKey(group.digest, group.digest.size())));
        // With equal lengths the replacement overwrites in place; any other length would shift
        // every list behind it.
        if (hit != held.groups.end() && hit->second.size() == group.listLength) {
            pack.replace(static_cast<std::size_t>(group.listAt), group.listLength, hit->second);
        } else {
            missing.push_back(g);
        }
    }
    for (std::size_t i = 0; i < missing.size();) {
        const chunks::Group& first = index.groups[missing[i]];
        std::int64_t end = first.listAt + first.listLength;
        std::size_t j = i + 1;
        for (; j < missing.size(); ++j) {
            const chunks::Group& next = index.groups[missing[j]];
            // Relies on the groups being in order of listAt. With lists at 0-300, 700-900 and 1500
            // on, the gap of 400 is fetched along, while the gap of 600 starts a new range.
            if (next.listAt - end >= packGap) break;
            end = next.listAt + next.listLength;
        }
        std::optional<std::string> fetched = fetchPackRange(self, index, first.listAt, end - first.listAt);
        // One range that fails gives up the list altogether, and with it the plan; the groups
        // already gathered are dropped.
        if (!fetched) return std::nullopt;
        // Only the missing groups are taken, each once it proves to be its digest's: the groups
        // between them in the range are the local ones, already known.
        for (; i < j; ++i) {
            const chunks::Group& group = index.groups[missing[i]];
            const std::string_view bytes = std::string_view(*fetched).substr(
                static_cast<std::size_t>(group.listAt - first.listAt), group.listLength);
            if (crypto::sha256(bytes) != group.digest) return std::nullopt;
            pack.replace(static_cast<std::size_t>(group.listAt), group.listLength, bytes);
        }
    }
    base::Result<chunks::List> list = chunks::parsePack(index, std::move(pack), offset);
    if (!list) return std::nullopt;
    return std::move(*list);
}

bool isLocal(const Piece& piece) { return piece.source.has_value(); }

// Runs with less than mergeGap of local chunks between them become one run.
std::vector<Piece> merged(const std::vector<Piece>& steps) {
    std::vector<Piece> out;
    for (std::size_t i = 0; i < steps.size();) {
        if (isLocal(steps[i])) {
            out.push_back(steps[i++]);
            continue;
        }
        Piece run = steps[i++];
        for (;;) {
            // Looks ahead without taking the local steps: they are swallowed only if another run
            // follows soon enough. A run of 1000 at 0, 8192 local bytes and a run of 500 become
            // one run of 9692; with 16384 local bytes between them both runs stay. Local chunks
            // after the last run are kept.
            std::size_t next = i;
            std::int64_t gap = 0;
            while (next < steps.size() && isLocal(steps[next]) && gap < mergeGap) gap += steps[next++].length;
            if (next >= steps.size() || isLocal(steps[next]) || gap >= mergeGap) break;
            run.length = steps[next].at + steps[next].length - run.at;
            // The search goes on from behind the swallowed run, so one run can grow over several
            // gaps, each measured anew.
            i = next + 1;
        }
        out.push_back(run);
    }
    return out;
}

// Reads exactly `length` bytes of the source at `at`.
bool readChunk(fs::File& file, std::int64_t at, char* buffer, std::int64_t length) {
    // Seeks every time, since consecutive pieces may come from distant places in the same source.
    if (!file.seek(at)) return false;
    std::int64_t have = 0;
    while (have < length) {
        base::Result<std::size_t> got = file.read(buffer + have, static_cast<std::size_t>(length - have));
        // A short read is continued, but an end of file before `length` means that the source is
        // now shorter than when it was cut.
        if (!got || *got == 0) return false;
        have += static_cast<std::int64_t>(*got);
    }
    return true;
}

// What a bounded range brought: appended, or a reason to carry on with the whole object.
enum class Fetched { appended, fallBack };

// Writes straight to `partial`, which must end at run.at when this is called. An error ends the
// transfer; fallBack is returned only before any byte of the run is written, so the partial
// download is still a clean prefix.
base::Result<Fetched> fetchRun(const installer& self, const entry& e, const Piece& run, fs::File& partial,
                               const Transfer& transfer, Assembled& result, char* buffer) {
    const std::int64_t last = run.at + run.length - 1;
    base::Result<http::Request> request = rangeRequest(self.baseURL + "objects/" + e.SHA256, run.at, last);
    if (!request) return base::fail(request.error());
    base::Result<http::Response> response = self.client.send(*request);
    if (!response) return base::fail(response.error());
    const int status = response->status();
    if (status == 404 || status == 410) return base::fail(errReleaseChanged);
    if (status == 200) {
        // The whole object: the download of the whole goes on with this very answer.
        result.whole = std::move(*response);
        return Fetched::fallBack;
    }
    if (status == 206) {
        if (response->header("Content-Range") != contentRange(run.at, last, e.Size)) return Fetched::fallBack;
    } else if (status == 416) {
        return Fetched::fallBack;
    } else {
        return base::fail("download failed (" + response->statusLine() + ")");
    }
    std::int64_t left = run.length;
    while (left > 0) {
        if (transfer.stopped()) return base::fail(errTransferStopped);
        // The caller's buffer must hold at least blockSize bytes. Reading stops at the run's
        // length, so surplus bytes of an answer never reach the file.
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, blockSize));
        base::Result<std::size_t> got = response->read(buffer, want);
        if (!got) return base::fail(got.error());
        if (*got == 0) return base::fail("incomplete transfer");
        if (base::Status written = partial.write(buffer, *got); !written) return base::fail(written.error());
        left -= static_cast<std::int64_t>(*got);
        transfer.received(static_cast<std::int64_t>(*got));
    }
    return Fetched::appended;
}

}  // namespace

// `located` runs parallel to list.chunks, with one element for each chunk, and the chunks must be
// in object order.
std::vector<Piece> pieces(const chunks::List& list, std::int64_t offset,
                          const std::vector<std::optional<Location>>& located) {
    std::vector<Piece> steps;
    for (std::size_t i = 0; i < list.chunks.size(); ++i) {
        const chunks::Chunk& c = list.chunks[i];
        const std::int64_t end = c.offset + c.length;
        if (end <= offset) continue;
        // A chunk already partly in the partial download is fetched for its rest.
        if (located[i] && c.offset >= offset) {
            steps.push_back({.at = c.offset,
                             .length = c.length,
                             .source = located[i]->source,
                             .sourceAt = located[i]->at,
                             .hash = c.hash});
            continue;
        }
        // With offset 1200, a chunk at 1000 of length 500 becomes a run at 1200 of length 300.
        const std::int64_t start = std::max(c.offset, offset);
        // Adjoining missing chunks extend the last run, so they cost one request together.
        if (!steps.empty() && !isLocal(steps.back()) && steps.back().at + steps.back().length == start) {
            steps.back().length = end - steps.back().at;
        } else {
            steps.push_back({.at = start, .length = end - start});
        }
    }
    return merged(steps);
}

std::optional<Plan> plan(const installer& self, const entry& e, std::int64_t offset,
                         const Transfer& transfer) {
    if (!isDigestText(e.Chunks) || e.Size <= 0 || offset >= e.Size) return std::nullopt;
    Plan out;
    for (const std::string& source : transfer.sources) {
        base::Result<fs::Info> info = fs::linkStatus(source);
        // The source numbers in Location and Piece index this filtered list, not transfer.sources.
        if (info && info->kind == fs::Kind::regular && info->size > 0) out.sources.push_back(source);
    }
    // Without a file to take chunks from, the list would be fetched for nothing.
    if (out.sources.empty()) return std::nullopt;
    std::optional<std::string> named = fetchNamed(self, e);
    if (!named) return std::nullopt;
    std::vector<std::optional<Location>> located;
    bool any = false;
    if (chunks::versionOf(*named) == 2) {
        base::Result<chunks::Index> index = chunks::parseIndex(*named, e.Size);
        if (!index) return std::nullopt;
        const Held held = hold(*index, out.sources, transfer);
        // Checked before the pack is asked for: without a single local chunk, its group lists
        // would be of no use.
        if (held.chunks.empty()) return std::nullopt;
        std::optional<chunks::List> list = listFromIndex(self, *index, offset, held);
        if (!list) return std::nullopt;
        out.list = std::move(*list);
        for (const chunks::Chunk& c : out.list.chunks) {
            auto hit = held.chunks.find(std::string(c.hash));
            located.push_back(hit == held.chunks.end() ? std::nullopt : std::optional(hit->second));
            // The sources were cut without regard to the offset, so a hit counts only if its chunk
            // starts at or after it. In the other branch locate has already left out the earlier
            // ones.
            any = any || (hit != held.chunks.end() && c.offset >= offset);
        }
    } else {
        base::Result<chunks::List> list = chunks::parse(std::move(*named), e.Size);
        if (!list) return std::nullopt;
        out.list = std::move(*list);
        const std::unordered_map<std::string_view, Location> found =
            locate(out.list, offset, out.sources, transfer);
        for (const chunks::Chunk& c : out.list.chunks) {
            auto hit = found.find(c.hash);
            located.push_back(hit == found.end() ? std::nullopt : std::optional(hit->second));
        }
        any = !found.empty();
    }
    if (!any) return std::nullopt;
    // Comes after the list has reached its final place in the plan, because the local pieces take
    // views of its hashes.
    out.pieces = pieces(out.list, offset, located);
    std::int64_t local = 0;
    std::int64_t runs = 0;
    for (const Piece& piece : out.pieces) {
        if (isLocal(piece)) {
            local += piece.length;
        } else {
            ++runs;
        }
    }
    // Three runs need at least 768 KiB of local chunks. Local chunks merged into a run no longer
    // count as saved, and a plan without runs passes.
    if (local < runs * roundTripBytes) return std::nullopt;
    return out;
}

base::Result<Assembled> assemble(const installer& self, const entry& e, const Plan& plan, fs::File& partial,
                                 const Transfer& transfer) {
    Assembled result;
    // Serves both uses: a whole local chunk, which is hashed in one go, and a block of a fetched
    // range.
    const std::size_t bufferSize = std::max<std::size_t>(plan.list.sizes.max, blockSize);
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);
    // Checked local chunks wait here and go to the file together, a block at a time.
    std::string pending;
    auto flush = [&]() -> base::Status {
        if (pending.empty()) return {};
        // Pending bytes are reported and cleared only after the write succeeds. Callers that see a
        // flush fail return directly, not through leave, which would write the same bytes again.
        if (base::Status written = partial.write(pending.data(), pending.size()); !written) return written;
        transfer.received(static_cast<std::int64_t>(pending.size()));
        pending.clear();
        return {};
    };
    // Every way out writes the checked chunks first: they are the object's next bytes.
    auto leave = [&](base::Result<Assembled> outcome) -> base::Result<Assembled> {
        // A failed flush replaces a good outcome but not an earlier error, which stays the one
        // reported.
        if (base::Status flushed = flush(); !flushed && outcome) return base::fail(flushed.error());
        return outcome;
    };
    std::vector<std::optional<fs::File>> sources(plan.sources.size());
    for (const Piece& piece : plan.pieces) {
        if (transfer.stopped()) return leave(base::fail(errTransferStopped));
        if (!piece.source) {
            // The range is appended directly to the file, so the local chunks that precede it must
            // be written first.
            if (base::Status flushed = flush(); !flushed) return base::fail(flushed.error());
            base::Result<Fetched> fetched = fetchRun(self, e, piece, partial, transfer, result, buffer.get());
            if (!fetched) return base::fail(fetched.error());
            if (*fetched == Fetched::fallBack) return result;
            continue;
        }
        std::optional<fs::File>& source = sources[*piece.source];
        if (!source) {
            base::Result<fs::File> opened = fs::openRegular(plan.sources[*piece.source]);
            // Not an error: the result is left incomplete, and the caller resumes with the whole
            // object from what the file then holds.
            if (!opened) return leave(std::move(result));
            source = std::move(*opened);
        }
        // A local chunk goes in only once it proves to be the listed one.
        if (!readChunk(*source, piece.sourceAt, buffer.get(), piece.length)) return leave(std::move(result));
        const std::string_view bytes(buffer.get(), static_cast<std::size_t>(piece.length));
        // The source may have changed since it was cut, so the bytes just read are hashed again.
        if (!chunks::sameHash(piece.hash, crypto::sha256(bytes))) return leave(std::move(result));
        pending.append(bytes);
        // Tells the caller that a failed verification of the finished object may stem from local
        // chunks, which is when it downloads the whole once more.
        result.usedLocal = true;
        if (pending.size() >= blockSize) {
            if (base::Status flushed = flush(); !flushed) return base::fail(flushed.error());
        }
    }
    // Set before the last flush; if that write fails, leave returns its error in place of this
    // result.
    result.complete = true;
    return leave(std::move(result));
}

}  // namespace update::delta
