#pragma once
// Content-defined chunks of a large file and the list that names them. A gear hash over the
// last 64 bytes decides each cut, so cut points follow the content: an insertion moves only the
// cuts near it, and the chunks after it are found again at their new offsets. The publisher
// writes each large file's list as an object of its own; the launcher cuts the files it already
// holds the same way and fetches only the chunks it lacks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/crypto.h"

namespace update::chunks {

// The sizes that a list was cut with: no chunk is shorter than `min` (but the last) or longer
// than `max`, and cuts come about every 2^`averageBits` bytes: before that size a cut needs
// `normalization` bits more of the hash to be zero, after it as many less, which keeps chunks
// near the average.
struct Sizes {
    std::uint32_t min = 0;
    std::uint32_t averageBits = 0;
    std::uint32_t max = 0;
    std::uint32_t normalization = 0;
};

// The publisher's sizes, measured on 64 MiB archives with scattered edits and insertions and on
// consecutive releases of native binaries: since only the groups around the edits are fetched of
// the lists, chunks of 2 KiB cost less than of 4 KiB, data and lists together; chunks of 1 KiB
// save little more on archives, cost more on binaries, and bring the pack of a large file near
// the bound that the launcher reads. A normalization of 2 bits or more makes the cuts after an
// edit find their old places late.
inline constexpr Sizes defaultSizes{.min = 256, .averageBits = 11, .max = 32768, .normalization = 1};

// Files from this size on get a list: below it a list and a few range requests cost more than
// the file.
inline constexpr std::int64_t threshold = 1 << 20;

// The bytes of each chunk's SHA-256 that a list of `count` chunks keeps: enough that a chunk of
// an old version of the file, cut as many times, matches a wrong one about once in a million
// updates, and no more, since these bytes are most of what a list weighs. Every chunk is checked
// against them before it is appended, and the finished file against its whole SHA-256 from the
// record; a file that fails that is downloaded whole.
std::size_t hashBytesFor(std::size_t count);

// The longest list that a file of `size` bytes may have: the launcher reads no more, and the
// publisher writes none longer.
std::int64_t maxListBytes(std::int64_t size);

// True for sizes that this launcher cuts with: within the bounds that keep a chunk in memory.
bool acceptable(const Sizes& sizes);

// Cuts a stream fed in blocks of any size; each chunk goes to `chunk` with its length and its
// content's SHA-256, in order.
class Cutter {
public:
    using Chunk = std::function<void(std::uint32_t length, const platform::crypto::Digest& digest)>;
    Cutter(const Sizes& sizes, Chunk chunk);
    void update(const void* data, std::size_t size);
    // The last chunk, if any bytes are left.
    void finish();

private:
    void cut();

    Sizes sizes_;
    std::uint64_t smallMask_ = 0;  // before the average size: cuts are rarer
    std::uint64_t largeMask_ = 0;  // after it: more frequent
    Chunk chunk_;
    platform::crypto::Sha256 hash_;
    std::uint32_t length_ = 0;
    std::uint64_t gear_ = 0;
};

// One chunk of a parsed list.
struct Chunk {
    std::int64_t offset = 0;
    std::uint32_t length = 0;
    std::string_view hash;  // the first bytes of its SHA-256, within the list's bytes
};

// A parsed list; its chunks view into `bytes`, which it owns and which stay where they are when
// the list moves.
struct List {
    Sizes sizes;
    std::unique_ptr<const std::string> bytes;
    std::vector<Chunk> chunks;
};

// The list of a file of `size` bytes whose chunks are given in order: length and SHA-256.
struct Cut {
    std::uint32_t length = 0;
    platform::crypto::Digest digest{};
};
std::string encode(const Sizes& sizes, std::int64_t size, const std::vector<Cut>& cuts);

// Two levels, for large files: the object that the record names is a small index, and the
// lists of the chunks stand in groups, all concatenated in one more object, the pack. Groups
// end where a chunk's digest says so, as chunks end where the content does, so an edit changes
// only the groups around it; the launcher groups the chunks of its own files the same way and
// fetches only the groups whose digests it does not hold.
struct Grouping {
    std::uint32_t bits = 0;  // a group ends after a chunk whose digest ends in this many zero bits
    std::uint32_t min = 0;   // chunks in a group, but the last
    std::uint32_t max = 0;
};
inline constexpr Grouping defaultGrouping{.bits = 6, .min = 8, .max = 512};

// True when a group of `count` chunks ends after the chunk of `digest`.
bool groupEnds(const Grouping& grouping, std::uint32_t count, const platform::crypto::Digest& digest);

// A group as the index names it: where its list lies in the pack, how many chunks and bytes of
// the file it covers, and its list's SHA-256.
struct Group {
    std::int64_t listAt = 0;
    std::uint32_t listLength = 0;
    std::uint32_t count = 0;
    std::int64_t offset = 0;  // in the file
    std::int64_t length = 0;
    platform::crypto::Digest digest{};
};

struct Index {
    Sizes sizes;
    Grouping grouping;
    std::size_t hashBytes = 0;
    std::string pack;  // the pack's name: its SHA-256 as text
    std::int64_t packSize = 0;
    std::vector<Group> groups;
};

// The list of one group: every chunk's length, then every chunk's hash bytes.
std::string encodeGroup(const Cut* cuts, std::size_t count, std::size_t hashBytes);

// The index and the pack of a file of `size` bytes.
struct TwoLevel {
    std::string index;
    std::string pack;
    std::string packName;  // the pack's digest text, as the index names it
};
TwoLevel encodeTwoLevel(const Sizes& sizes, const Grouping& grouping, std::int64_t size,
                        const std::vector<Cut>& cuts);

// The version of a fetched list: 1 for a list of every chunk, 2 for an index; 0 for neither.
int versionOf(std::string_view bytes);

// Reads an index as fetched: sizes and groupings this launcher accepts, groups that cover exactly
// `size` bytes of the file and exactly the pack, a pack no longer than maxListBytes(size).
base::Result<Index> parseIndex(std::string_view bytes, std::int64_t size);

// Reads the chunks of every group from a pack whose bytes were all checked against the index's
// digests, into one list of the file from the group that holds `from` on; the groups before it
// are not read, and their bytes may be anything.
base::Result<List> parsePack(const Index& index, std::string pack, std::int64_t from = 0);

// Reads a list as fetched: version 1, sizes this launcher accepts, and chunks that cover exactly
// `size` bytes, each within the sizes. Anything else fails, with what broke.
base::Result<List> parse(std::string bytes, std::int64_t size);

// True when `digest` begins with the list's `hash`.
bool sameHash(std::string_view hash, const platform::crypto::Digest& digest);

}  // namespace update::chunks
