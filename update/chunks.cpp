/*
 * Cuts a byte stream into content-defined chunks, and writes and reads the lists that name them.
 * Cutter hands each chunk's length and digest to a callback; gathered in order as cuts, they go to
 * encode for one flat list, or to encodeTwoLevel for an index and a pack. On the way back
 * versionOf tells the two kinds apart: parse reads a flat list, while parseIndex must come before
 * parsePack, which relies on the spans it has checked. Both writers share encodeGroup and both
 * readers share readChunks, so a flat list's body has the layout of one group that spans the file.
 */
#include "update/chunks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace update::chunks {
namespace {

// A list of version 1: "VKCL", the version, the hash bytes per chunk, then as unsigned LEB128
// numbers min, averageBits, max, normalization, the file's size and the count of chunks; then every chunk's
// length as the same kind of number, then every chunk's hash bytes. Lengths first, so that the
// small numbers sit together.
constexpr std::string_view magic = "VKCL";
constexpr unsigned char version = 1;
// An index of version 2: "VKCL", the version, the hash bytes per chunk, then as numbers min,
// averageBits, max, normalization, the file's size, the grouping's bits, min and max, the pack's
// size and the count of groups; the pack's SHA-256; every group's list length, chunk count and
// file bytes as numbers; every group's SHA-256.
constexpr unsigned char indexVersion = 2;
// Bounds the arithmetic in parseIndex: 65536 chunks of at most 35 list bytes make 2293760, which
// fits the 32-bit listLength of a group.
constexpr std::uint32_t largestGroup = 1 << 16;
// A chunk's length takes at most this many bytes as a number.
constexpr std::uint32_t longestLength = 3;
// 2^20 needs 21 bits, which is exactly three groups of seven, so longestLength depends on this
// bound and must grow if it passes 2^21 - 1.
constexpr std::uint32_t largestChunk = 1 << 20;
constexpr std::int64_t largestList = std::int64_t{32} << 20;
constexpr std::size_t minHashBytes = 6;

// The gear table: fixed for version 1, since the publisher's cuts and the launcher's must agree.
constexpr std::array<std::uint64_t, 256> gearTable = [] {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x566b4368756e6b31;  // splitmix64 from a fixed seed
    for (std::uint64_t& value : table) {
        state += 0x9e3779b97f4a7c15;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        value = z ^ (z >> 31);
    }
    return table;
}();

// The top `bits` bits: a shifted gear hash carries the influence of the last 64 bytes there.
constexpr std::uint64_t topBits(std::uint32_t bits) {
    // Shifting a 64-bit value by 64 is undefined, hence the case for zero. With bits = 12 the mask
    // is 0xFFF0000000000000.
    return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}

// Writes seven bits at a time, the lowest first, with the high bit set on every byte but the last:
// 300 becomes AC 02, and zero is the single byte 00.
void putNumber(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// A reading position over text that it does not own. pos_ never passes the end of the text, so
// left() cannot wrap around.
class Bytes {
public:
    explicit Bytes(std::string_view text) : text_(text) {}
    bool number(std::uint64_t& value) {
        value = 0;
        // Nine bytes of seven bits at most, so whatever is read stays below 2^63 and can be cast
        // to a signed 64-bit offset without changing sign.
        for (int shift = 0; shift < 63; shift += 7) {
            if (pos_ >= text_.size()) return false;
            const auto byte = static_cast<unsigned char>(text_[pos_++]);
            value |= std::uint64_t{byte & 0x7fu} << shift;
            // A last byte of zero after other bytes adds nothing: 80 00 is refused as a second way
            // to write 0, while a lone 00 passes. Each value thus has one encoding.
            if ((byte & 0x80) == 0) return shift == 0 || byte != 0;  // no overlong forms
        }
        return false;
    }
    bool byte(unsigned char& value) {
        if (pos_ >= text_.size()) return false;
        value = static_cast<unsigned char>(text_[pos_++]);
        return true;
    }
    void skip(std::size_t count) { pos_ = std::min(text_.size(), pos_ + count); }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return text_.size() - pos_; }
    std::string_view rest() const { return text_.substr(pos_); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::int64_t maxListBytes(std::int64_t size) {
    // A negative size counts as zero and gives 1024. A file of 64 MiB may have 524288 + 1024 =
    // 525312 bytes of list; the cap takes over near 4 GiB.
    return std::min(largestList, 1024 + std::max<std::int64_t>(size, 0) / 128);
}

std::size_t hashBytesFor(std::size_t count) {
    // A false match among count * count pairs at most once in 2^20: 2 log2(count) + 20 bits.
    std::size_t bits = 20;
    // Two bits for each halving, so log2 is rounded down. 16384 chunks give 20 + 28 = 48 bits, or
    // 6 bytes; 32768 give 50 bits, rounded up to 7 bytes. Counts of 0 and 1 fall to the minimum.
    for (std::size_t n = count; n > 1; n >>= 1) bits += 2;
    return std::clamp<std::size_t>((bits + 7) / 8, minHashBytes, 32);
}

bool acceptable(const Sizes& s) {
    // The range of averageBits is checked before it is used as a shift. These limits also keep
    // averageBits - normalization at 4 or more, so the masks of Cutter never wrap below zero bits.
    if (s.averageBits < 8 || s.averageBits > 20 || s.normalization > 4) return false;
    const std::uint32_t average = std::uint32_t{1} << s.averageBits;
    return s.min >= 64 && s.min <= average && average <= s.max && s.max <= largestChunk;
}

namespace {

// The sizes as a list or index states them, when this launcher cuts with them.
std::optional<Sizes> readSizes(std::uint64_t min, std::uint64_t bits, std::uint64_t max,
                               std::uint64_t normalization) {
    // Compared as 64-bit values before the casts: 2^32 + 256 would otherwise be cut down to an
    // acceptable 256.
    if (min > largestChunk || bits > 20 || max > largestChunk || normalization > 4) return std::nullopt;
    const Sizes sizes{.min = static_cast<std::uint32_t>(min),
                      .averageBits = static_cast<std::uint32_t>(bits),
                      .max = static_cast<std::uint32_t>(max),
                      .normalization = static_cast<std::uint32_t>(normalization)};
    if (!acceptable(sizes)) return std::nullopt;
    return sizes;
}

// Reads the `count` chunks of [offset, end) of the file, the lengths first and then the hash bytes,
// which must be all that `in` has left, and appends them to `out` with views of their hash bytes.
// Only a chunk that ends the file (`endsFile`) may be shorter than the minimum.
base::Status readChunks(Bytes& in, std::uint64_t count, std::size_t hashLength, const Sizes& sizes,
                        std::int64_t offset, std::int64_t end, bool endsFile, std::vector<Chunk>& out) {
    // `out` may already hold the chunks of earlier groups, so the hashes below are filled in from
    // this index on.
    const std::size_t first = out.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        if (!in.number(length) || length == 0 || length > sizes.max ||
            (length < sizes.min && !(endsFile && i + 1 == count)))
            return base::fail("chunk length");
        // offset never exceeds end here, so the difference is not negative, and comparing against
        // it avoids a sum that could overflow.
        if (length > static_cast<std::uint64_t>(end - offset)) return base::fail("chunks past their span");
        out.push_back({.offset = offset, .length = static_cast<std::uint32_t>(length)});
        offset += static_cast<std::int64_t>(length);
    }
    if (offset != end) return base::fail("chunks short of their span");
    // Equality, not just enough bytes: anything left over after the hashes is refused too. Callers
    // bound count beforehand, so the product cannot overflow.
    if (in.left() != count * hashLength) return base::fail("hash bytes");
    const std::string_view hashes = in.rest();
    // These views point into the text that `in` was built on, so the caller has to keep that text
    // alive as long as the chunks.
    for (std::uint64_t i = 0; i < count; ++i) out[first + i].hash = hashes.substr(i * hashLength, hashLength);
    return {};
}

}  // namespace

// Expects sizes that pass acceptable(); they are not checked here. With 11 average bits and a
// normalization of 1, a cut needs 12 zero bits before 2048 bytes and 10 from there on.
Cutter::Cutter(const Sizes& sizes, Chunk chunk)
    : sizes_(sizes),
      smallMask_(topBits(sizes.averageBits + sizes.normalization)),
      largeMask_(topBits(sizes.averageBits - sizes.normalization)),
      chunk_(std::move(chunk)) {}

// length_, gear_ and hash_ carry over between calls, so the cuts do not depend on how the stream
// is split into blocks.
void Cutter::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::uint32_t average = std::uint32_t{1} << sizes_.averageBits;
    // Start of the bytes in this block that hash_ has not yet received; they are passed on in one
    // run per chunk rather than byte by byte.
    std::size_t from = 0;
    for (std::size_t i = 0; i < size; ++i) {
        ++length_;
        // The maximum forces a cut whatever the content is, even where the gear hash finds none.
        bool cutHere = length_ >= sizes_.max;
        // The first min bytes of a chunk are never a cut, so they need no hashing.
        if (length_ > sizes_.min) {
            // Each step shifts older bytes one bit up, so a byte's influence is gone after 64
            // steps. With a min of 256 the first byte hashed is the 257th, which is also the
            // earliest place for a cut by content.
            gear_ = (gear_ << 1) + gearTable[bytes[i]];
            cutHere = cutHere || (gear_ & (length_ < average ? smallMask_ : largeMask_)) == 0;
        }
        if (cutHere) {
            // The byte at i belongs to the chunk that ends here, and it must reach hash_ before
            // cut() takes the digest.
            hash_.update(bytes + from, i + 1 - from);
            from = i + 1;
            cut();
        }
    }
    // The open chunk's bytes are hashed now, since the caller's buffer need not outlive this call.
    if (from < size) hash_.update(bytes + from, size - from);
}

// An empty stream, or one whose last byte ended a chunk, yields nothing more. The chunk emitted
// here is the one that may be shorter than the minimum.
void Cutter::finish() {
    if (length_ > 0) cut();
}

// Resets all state before the callback runs, so the cutter is already at the start of the next
// chunk by then. The digest is a local passed by reference: a receiver that keeps it has to copy
// it.
void Cutter::cut() {
    const platform::crypto::Digest digest = hash_.finish();
    hash_ = platform::crypto::Sha256();
    const std::uint32_t length = length_;
    length_ = 0;
    gear_ = 0;
    chunk_(length, digest);
}

// The cuts' lengths must add up to `size`; that is not checked here, but parse refuses a list
// where they do not.
std::string encode(const Sizes& sizes, std::int64_t size, const std::vector<Cut>& cuts) {
    std::string out(magic);
    out.push_back(static_cast<char>(version));
    const std::size_t hashBytes = hashBytesFor(cuts.size());
    out.push_back(static_cast<char>(hashBytes));
    putNumber(out, sizes.min);
    putNumber(out, sizes.averageBits);
    putNumber(out, sizes.max);
    putNumber(out, sizes.normalization);
    putNumber(out, static_cast<std::uint64_t>(size));
    putNumber(out, cuts.size());
    return out + encodeGroup(cuts.data(), cuts.size(), hashBytes);
}

base::Result<List> parse(std::string bytes, std::int64_t size) {
    List list;
    // Moved to the heap before any view is taken: a short string keeps its characters inside the
    // object, so moving it later would leave the views dangling.
    list.bytes = std::make_unique<const std::string>(std::move(bytes));
    const std::string_view all(*list.bytes);
    Bytes in(all);
    if (!all.starts_with(magic)) return base::fail("not a chunk list");
    in.skip(magic.size());
    unsigned char listVersion = 0, hashLength = 0;
    if (!in.byte(listVersion) || listVersion != version) return base::fail("chunk list of another version");
    if (!in.byte(hashLength) || hashLength < minHashBytes || hashLength > 32)
        return base::fail("chunk list: hash length");
    std::uint64_t min = 0, bits = 0, max = 0, normalization = 0, listSize = 0, count = 0;
    if (!in.number(min) || !in.number(bits) || !in.number(max) || !in.number(normalization) ||
        !in.number(listSize) || !in.number(count))
        return base::fail("chunk list: truncated head");
    const std::optional<Sizes> sizes = readSizes(min, bits, max, normalization);
    if (!sizes) return base::fail("chunk list: sizes");
    list.sizes = *sizes;
    // A negative size turns into a value of 2^63 or more, which number() never yields, so it fails
    // here as well.
    if (listSize != static_cast<std::uint64_t>(size)) return base::fail("chunk list of another size");
    // Each chunk takes at least one byte of length and its hash: a count beyond that is a lie.
    if (count > in.left() / (1 + std::uint64_t{hashLength})) return base::fail("chunk list: count");
    list.chunks.reserve(count);
    // The whole file is read as one span from 0, so its last chunk may be short. An empty file
    // passes with a count of 0 and no bytes after the head.
    if (base::Status read = readChunks(in, count, hashLength, list.sizes, 0, size, true, list.chunks); !read)
        return base::fail("chunk list: " + read.error().message());
    return list;
}

// `count` includes the chunk of `digest`. The maximum is tested first and the minimum next, so the
// digest decides only between them.
bool groupEnds(const Grouping& grouping, std::uint32_t count, const platform::crypto::Digest& digest) {
    if (count >= grouping.max) return true;
    if (count < grouping.min) return false;
    // The last bytes of the digest: the first ones are the hash that lists keep.
    std::uint32_t low = 0;
    for (std::size_t i = digest.size() - 4; i < digest.size(); ++i) low = (low << 8) | digest[i];
    // With 6 bits the mask is 63, so about one chunk in 64 ends a group: a last digest byte of 40
    // or C0 does, 41 does not. With 0 bits every group ends at the minimum.
    return (low & ((std::uint32_t{1} << grouping.bits) - 1)) == 0;
}

// Chunks of 300 and 100 bytes with 6 hash bytes each take 2 + 1 + 12 = 15 bytes. hashBytes must
// not exceed the digest's size.
std::string encodeGroup(const Cut* cuts, std::size_t count, std::size_t hashBytes) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) putNumber(out, cuts[i].length);
    for (std::size_t i = 0; i < count; ++i)
        out.append(reinterpret_cast<const char*>(cuts[i].digest.data()), hashBytes);
    return out;
}

TwoLevel encodeTwoLevel(const Sizes& sizes, const Grouping& grouping, std::int64_t size,
                        const std::vector<Cut>& cuts) {
    // One width for all groups, taken from the file's whole count. When growth changes it, as from
    // 6 to 7 bytes at 32768 chunks, every group's list and digest change with it.
    const std::size_t hashBytes = hashBytesFor(cuts.size());
    TwoLevel out;
    std::string groups, digests;
    std::size_t groupCount = 0;
    for (std::size_t first = 0, i = 0; i < cuts.size(); ++i) {
        const auto count = static_cast<std::uint32_t>(i + 1 - first);
        // The file's last cut closes its group in any case, even below the minimum; without that
        // its chunks would be left out of the pack.
        if (!groupEnds(grouping, count, cuts[i].digest) && i + 1 < cuts.size()) continue;
        const std::string list = encodeGroup(&cuts[first], count, hashBytes);
        std::int64_t length = 0;
        for (std::size_t k = first; k <= i; ++k) length += cuts[k].length;
        // Same order as parseIndex reads them: list bytes, chunks, file bytes. Offsets are not
        // written, because the reader gets them by adding up the groups before.
        putNumber(groups, list.size());
        putNumber(groups, count);
        putNumber(groups, static_cast<std::uint64_t>(length));
        const platform::crypto::Digest digest = platform::crypto::sha256(list);
        digests.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        out.pack += list;
        ++groupCount;
        first = i + 1;
    }
    out.index = magic;
    out.index.push_back(static_cast<char>(indexVersion));
    out.index.push_back(static_cast<char>(hashBytes));
    // Written after the loop, since the pack's size and the group count are known only then. The
    // order must match the names that parseIndex unpacks.
    for (std::uint64_t n :
         {std::uint64_t{sizes.min}, std::uint64_t{sizes.averageBits}, std::uint64_t{sizes.max},
          std::uint64_t{sizes.normalization}, static_cast<std::uint64_t>(size), std::uint64_t{grouping.bits},
          std::uint64_t{grouping.min}, std::uint64_t{grouping.max}, std::uint64_t{out.pack.size()},
          std::uint64_t{groupCount}})
        putNumber(out.index, n);
    const platform::crypto::Digest pack = platform::crypto::sha256(out.pack);
    out.packName = platform::crypto::digestText(pack);
    out.index.append(reinterpret_cast<const char*>(pack.data()), pack.size());
    out.index += groups;
    out.index += digests;
    return out;
}

// Needs the byte after the magic, so a text of the magic alone gives 0. Only the first five bytes
// are looked at; a known version does not mean that the rest parses.
int versionOf(std::string_view bytes) {
    if (!bytes.starts_with(magic) || bytes.size() <= magic.size()) return 0;
    const auto v = static_cast<unsigned char>(bytes[magic.size()]);
    return v == version || v == indexVersion ? v : 0;
}

// The result copies its digests and holds no views into `all`, so unlike a List it does not need
// the fetched bytes afterwards.
base::Result<Index> parseIndex(std::string_view all, std::int64_t size) {
    Bytes in(all);
    if (versionOf(all) != indexVersion) return base::fail("not a chunk index");
    in.skip(magic.size() + 1);
    Index index;
    unsigned char hashLength = 0;
    if (!in.byte(hashLength) || hashLength < minHashBytes || hashLength > 32)
        return base::fail("chunk index: hash length");
    index.hashBytes = hashLength;
    std::uint64_t n[10] = {};
    for (std::uint64_t& value : n) {
        if (!in.number(value)) return base::fail("chunk index: truncated head");
    }
    const auto [min, bits, max, normalization, indexSize, groupBits, groupMin, groupMax, packSize, count] = n;
    const std::optional<Sizes> sizes = readSizes(min, bits, max, normalization);
    if (!sizes) return base::fail("chunk index: sizes");
    index.sizes = *sizes;
    if (indexSize != static_cast<std::uint64_t>(size)) return base::fail("chunk index of another size");
    // At most 16 bits keeps the shift in groupEnds well inside 32 bits, and a minimum of 1 rules
    // out empty groups.
    if (groupBits > 16 || groupMin < 1 || groupMin > groupMax || groupMax > largestGroup)
        return base::fail("chunk index: grouping");
    index.grouping = {.bits = static_cast<std::uint32_t>(groupBits),
                      .min = static_cast<std::uint32_t>(groupMin),
                      .max = static_cast<std::uint32_t>(groupMax)};
    if (packSize > static_cast<std::uint64_t>(maxListBytes(size)))
        return base::fail("chunk index: pack size");
    index.packSize = static_cast<std::int64_t>(packSize);
    platform::crypto::Digest pack{};
    if (in.left() < pack.size()) return base::fail("chunk index: truncated head");
    std::memcpy(pack.data(), all.data() + in.pos(), pack.size());
    in.skip(pack.size());
    index.pack = platform::crypto::digestText(pack);
    // Each group takes at least three bytes of numbers and its digest: a count beyond that is a lie.
    if (count > in.left() / (3 + pack.size())) return base::fail("chunk index: count");
    index.groups.reserve(count);
    // Running sums that become each group's place in the pack and in the file, so groups can
    // neither overlap nor leave gaps.
    std::int64_t listAt = 0, offset = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t listLength = 0, chunks = 0, length = 0;
        if (!in.number(listLength) || !in.number(chunks) || !in.number(length))
            return base::fail("chunk index: truncated group");
        // Only the last group may have fewer chunks than the minimum, just as encodeTwoLevel
        // writes it.
        if (chunks == 0 || chunks > groupMax || (chunks < groupMin && i + 1 < count))
            return base::fail("chunk index: group count");
        // Each chunk takes one to three bytes of length plus its hash: 8 chunks with 6 hash bytes
        // need between 56 and 72 bytes.
        if (listLength < chunks * (1 + hashLength) || listLength > chunks * (longestLength + hashLength))
            return base::fail("chunk index: group list length");
        if (length < chunks || length > chunks * max) return base::fail("chunk index: group length");
        // listAt stays within packSize because of this very check in earlier rounds, so the
        // unsigned difference cannot wrap.
        if (listLength > packSize - static_cast<std::uint64_t>(listAt))
            return base::fail("chunk index: groups past the pack");
        if (length > static_cast<std::uint64_t>(size - offset))
            return base::fail("chunk index: groups past the end");
        index.groups.push_back({.listAt = listAt,
                                .listLength = static_cast<std::uint32_t>(listLength),
                                .count = static_cast<std::uint32_t>(chunks),
                                .offset = offset,
                                .length = static_cast<std::int64_t>(length)});
        listAt += static_cast<std::int64_t>(listLength);
        offset += static_cast<std::int64_t>(length);
    }
    // The checks in the loop only stop groups from going too far; these two make sure that they
    // also reach the ends of the file and the pack.
    if (offset != size) return base::fail("chunk index: groups short of the end");
    if (listAt != index.packSize) return base::fail("chunk index: groups short of the pack");
    if (in.left() != count * pack.size()) return base::fail("chunk index: group digests");
    for (std::uint64_t i = 0; i < count; ++i)
        std::memcpy(index.groups[i].digest.data(), all.data() + in.pos() + i * pack.size(), pack.size());
    return index;
}

// Checks only the pack's size, not its digests, which is up to the caller. With the size right,
// every group's span lies inside the pack, as parseIndex made the spans add up to packSize.
base::Result<List> parsePack(const Index& index, std::string pack, std::int64_t from) {
    if (static_cast<std::int64_t>(pack.size()) != index.packSize) return base::fail("chunk pack: size");
    List list;
    list.sizes = index.sizes;
    list.bytes = std::make_unique<const std::string>(std::move(pack));
    const std::string_view all(*list.bytes);
    const std::size_t h = index.hashBytes;
    for (std::size_t g = 0; g < index.groups.size(); ++g) {
        const Group& group = index.groups[g];
        // The group that holds `from` is read whole, so the first chunk may start before it. If
        // the first group covers bytes 0 to 99999, a `from` of 99999 keeps it and 100000 skips it.
        if (group.offset + group.length <= from) continue;
        // A view of this group alone, since readChunks demands that the hashes use up everything
        // left in its input.
        const std::string_view bytes = all.substr(static_cast<std::size_t>(group.listAt), group.listLength);
        Bytes in(bytes);
        const bool endsFile = g + 1 == index.groups.size();
        if (base::Status read = readChunks(in, group.count, h, index.sizes, group.offset,
                                           group.offset + group.length, endsFile, list.chunks);
            !read)
            return base::fail("chunk pack: " + read.error().message());
    }
    return list;
}

// The length is checked first so that the comparison never reads past the digest. Only as many
// bytes as the list keeps are compared, so a match is likely but not proof of equal content.
bool sameHash(std::string_view hash, const platform::crypto::Digest& digest) {
    return hash.size() <= digest.size() && std::memcmp(hash.data(), digest.data(), hash.size()) == 0;
}

}  // namespace update::chunks
