// Fuzzes the reader of chunk lists, which the launcher runs on bytes from the download server
// (after their digest matched the record's, but a publisher's bug is still possible). Besides
// running clean under the sanitizers, every input is checked against properties of the format:
// - a list that is read covers exactly the size it was read for, chunk after chunk, each within
//   the list's maximum and no shorter than its minimum unless it is the last;
// - every chunk's hash bytes lie within the input and are as long as every other chunk's.
// The first 8 bytes of an input are the file's size (little-endian), the rest the list. An input
// also goes through the cutter, and the list of its own chunks must read back, as must its index
// and pack. An input is also read as an index of version 2, whose groups must cover the size and
// the pack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "update/chunks.h"

namespace {

namespace chunks = update::chunks;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_chunk_list: %s\n", what);
    std::abort();
}

void checkRead(const std::string& bytes, std::int64_t size) {
    base::Result<chunks::List> list = chunks::parse(bytes, size);
    if (!list) return;
    std::int64_t at = 0;
    for (std::size_t i = 0; i < list->chunks.size(); ++i) {
        const chunks::Chunk& c = list->chunks[i];
        if (c.offset != at) broken("a chunk is not where the one before it ends");
        if (c.length == 0 || c.length > list->sizes.max) broken("a chunk beyond the sizes");
        if (c.length < list->sizes.min && i + 1 < list->chunks.size())
            broken("a short chunk before the last");
        if (c.hash.size() != list->chunks.front().hash.size()) broken("hashes of different lengths");
        const char* begin = list->bytes->data();
        if (c.hash.data() < begin || c.hash.data() + c.hash.size() > begin + list->bytes->size())
            broken("hash bytes outside the list");
        at += c.length;
    }
    if (at != size) broken("the chunks do not cover the size");
}

// An index that is read covers the size group after group and the pack list after list; a pack
// of the index's size is then read or refused, never read past.
void checkIndex(const std::string& bytes, std::int64_t size) {
    base::Result<chunks::Index> index = chunks::parseIndex(bytes, size);
    if (!index) return;
    std::int64_t at = 0, listAt = 0;
    for (const chunks::Group& g : index->groups) {
        if (g.offset != at || g.listAt != listAt) broken("a group is not where the one before it ends");
        if (g.count == 0 || g.count > index->grouping.max) broken("a group beyond the grouping");
        at += g.length;
        listAt += g.listLength;
    }
    if (at != size || listAt != index->packSize) broken("the groups do not cover the size and the pack");
    if (index->packSize > chunks::maxListBytes(size)) broken("a pack beyond the bound");
    // The index's own bytes, repeated, as the pack; a large one costs memory and finds nothing more.
    if (index->packSize > (1 << 20)) return;
    std::string pack;
    while (static_cast<std::int64_t>(pack.size()) < index->packSize) pack += bytes;
    pack.resize(static_cast<std::size_t>(index->packSize));
    base::Result<chunks::List> list = chunks::parsePack(*index, pack);
    if (!list) return;
    std::int64_t offset = 0;
    for (const chunks::Chunk& c : list->chunks) {
        if (c.offset != offset || c.length == 0 || c.length > index->sizes.max)
            broken("a pack chunk out of place");
        if (c.hash.size() != index->hashBytes) broken("a pack hash of another length");
        offset += c.length;
    }
    if (offset != size) broken("the pack's chunks do not cover the size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, 8);
    const std::string rest(reinterpret_cast<const char*>(data) + 8, size - 8);
    checkRead(rest, static_cast<std::int64_t>(fileSize & 0x7fffffffffffffff));
    checkIndex(rest, static_cast<std::int64_t>(fileSize & 0x7fffffffffffffff));

    // The list of the input's own chunks reads back, with the same chunks.
    std::vector<chunks::Cut> cuts;
    chunks::Cutter cutter(chunks::defaultSizes,
                          [&](std::uint32_t length, const platform::crypto::Digest& digest) {
                              cuts.push_back({length, digest});
                          });
    cutter.update(rest.data(), rest.size());
    cutter.finish();
    const std::int64_t restSize = static_cast<std::int64_t>(rest.size());
    base::Result<chunks::List> own =
        chunks::parse(chunks::encode(chunks::defaultSizes, restSize, cuts), restSize);
    if (!own) broken("the list of a cut does not read back");
    if (own->chunks.size() != cuts.size()) broken("the list of a cut reads back with other chunks");
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (own->chunks[i].length != cuts[i].length || !chunks::sameHash(own->chunks[i].hash, cuts[i].digest))
            broken("the list of a cut reads back with other chunks");
    }
    // And so do its index and pack.
    const chunks::TwoLevel two =
        chunks::encodeTwoLevel(chunks::defaultSizes, chunks::defaultGrouping, restSize, cuts);
    base::Result<chunks::Index> index = chunks::parseIndex(two.index, restSize);
    if (!index) broken("the index of a cut does not read back");
    base::Result<chunks::List> packed = chunks::parsePack(*index, two.pack);
    if (!packed || packed->chunks.size() != cuts.size()) broken("the pack of a cut does not read back");
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (packed->chunks[i].length != cuts[i].length ||
            !chunks::sameHash(packed->chunks[i].hash, cuts[i].digest))
            broken("the pack of a cut reads back with other chunks");
    }
    return 0;
}
