#pragma once
// A download built from chunks: the chunks of the object that local files already hold are read
// from them, the rest is fetched in bounded ranges, all appended in order, so that the partial
// download is always the first bytes of the object, as with a download of the whole.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "update/chunks.h"
#include "update/installer.h"
#include "update/release.h"

namespace update::delta {

// One step of the assembly: a local chunk, or a run of the object to fetch.
struct Piece {
    std::int64_t at = 0;  // in the object
    std::int64_t length = 0;
    // A local chunk: which source, where in it, and the list's hash to check it against.
    std::optional<std::size_t> source;
    std::int64_t sourceAt = 0;
    std::string_view hash;
};

// The steps from the partial download's length to the object's end; the list is kept for the
// hashes that the pieces view into.
struct Plan {
    chunks::List list;
    std::vector<std::string> sources;
    std::vector<Piece> pieces;
};

// Runs of missing chunks closer than this are fetched as one: a request saved is worth more
// than a few local chunks fetched again.
inline constexpr std::int64_t mergeGap = 16 * 1024;
// Group lists of the pack closer than this are fetched in one range: about what the headers of
// one more answer weigh.
inline constexpr std::int64_t packGap = 512;

// What one more round trip is worth in bytes: about what a line of 20 Mbit/s with a round trip of
// 100 ms carries in one. A plan whose local chunks save less than this for each run it fetches
// would take longer than the download of the whole, which is then the way: a file rebuilt almost
// everywhere (a new build of a native binary) costs little more whole and saves many round trips.
inline constexpr std::int64_t roundTripBytes = 256 * 1024;

// The plan for the entry's object from `offset` on, or none when a download of the whole is the
// way: no usable list (none named, not fetched, not its digest, too long, not readable; for an
// index, a group list not fetched exactly or not its digest) or no chunk of it in the sources.
std::optional<Plan> plan(const installer& self, const entry& e, std::int64_t offset,
                         const Transfer& transfer);

// The pieces of a list from `offset` on, given which chunks `located` finds in the sources.
struct Location {
    std::size_t source = 0;
    std::int64_t at = 0;
};
std::vector<Piece> pieces(const chunks::List& list, std::int64_t offset,
                          const std::vector<std::optional<Location>>& located);

// How an assembly ended: the object complete, or a download of the whole to carry on with (from
// the partial download's length, or from this whole answer that a server gave to a range).
struct Assembled {
    bool complete = false;
    bool usedLocal = false;
    std::optional<platform::http::Response> whole;
};

// Appends the plan's pieces to `partial` in order; an error of the transfer ends it as it ends
// a download of the whole, with what was written kept.
base::Result<Assembled> assemble(const installer& self, const entry& e, const Plan& plan,
                                 platform::fs::File& partial, const Transfer& transfer);

}  // namespace update::delta
