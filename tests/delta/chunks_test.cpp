// The cutter and the chunk list: cut points that follow the content, the sizes they keep, and a
// list reader that takes nothing but a well-formed list of the file's size.
#include "update/chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "tests/support/releases.h"
#include "update/release.h"
#include "update/verify.h"

namespace {

using testsupport::noise;

namespace chunks = update::chunks;

// The chunks of `content` fed in blocks of `block` bytes.
std::vector<chunks::Cut> cutsOf(const std::string& content, std::size_t block = 4096,
                                const chunks::Sizes& sizes = chunks::defaultSizes) {
    std::vector<chunks::Cut> cuts;
    chunks::Cutter cutter(sizes, [&](std::uint32_t length, const platform::crypto::Digest& digest) {
        cuts.push_back({length, digest});
    });
    for (std::size_t at = 0; at < content.size(); at += block) {
        cutter.update(content.data() + at, std::min(block, content.size() - at));
    }
    cutter.finish();
    return cuts;
}

// The offsets at which chunks end.
std::set<std::int64_t> cutPoints(const std::vector<chunks::Cut>& cuts) {
    std::set<std::int64_t> points;
    std::int64_t at = 0;
    for (const chunks::Cut& c : cuts) points.insert(at += c.length);
    return points;
}

TEST(Cutter, ChunksCoverTheContentWithinTheSizesWhateverTheBlocks) {
    const std::string content = noise(3 * 1024 * 1024 + 5, 1);
    const std::vector<chunks::Cut> cuts = cutsOf(content);
    std::int64_t at = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        EXPECT_LE(cuts[i].length, chunks::defaultSizes.max) << i;
        if (i + 1 < cuts.size()) {
            EXPECT_GE(cuts[i].length, chunks::defaultSizes.min) << i;
        }
        EXPECT_EQ(cuts[i].digest,
                  platform::crypto::sha256(std::string_view(content).substr(at, cuts[i].length)))
            << i;
        at += cuts[i].length;
    }
    EXPECT_EQ(at, static_cast<std::int64_t>(content.size()));
    // About the average size: neither every min nor every max.
    const std::int64_t average = at / static_cast<std::int64_t>(cuts.size());
    EXPECT_GT(average, std::int64_t{1} << (chunks::defaultSizes.averageBits - 1));
    EXPECT_LT(average, std::int64_t{1} << (chunks::defaultSizes.averageBits + 1));
    // The same cuts whether the content arrives byte by byte, in odd blocks or whole.
    for (std::size_t block : {std::size_t{1}, std::size_t{777}, content.size()}) {
        const std::vector<chunks::Cut> again = cutsOf(content.substr(0, 200000), block);
        EXPECT_EQ(cutPoints(again), cutPoints(cutsOf(content.substr(0, 200000)))) << block;
    }
}

TEST(Cutter, ContentWithoutCutsIsCutAtTheMaximum) {
    const std::vector<chunks::Cut> cuts = cutsOf(std::string(200000, '\0'));
    ASSERT_EQ(cuts.size(), 200000 / chunks::defaultSizes.max + 1);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) EXPECT_EQ(cuts[i].length, chunks::defaultSizes.max);
}

TEST(Cutter, AnInsertionMovesOnlyTheCutsNearIt) {
    const std::string old = noise(2 * 1024 * 1024, 2);
    const std::int64_t at = 700000, inserted = 5000;
    const std::string fresh = old.substr(0, at) + noise(inserted, 3) + old.substr(at);
    const std::set<std::int64_t> before = cutPoints(cutsOf(old));
    const std::set<std::int64_t> after = cutPoints(cutsOf(fresh));
    // Every cut well before the insertion stays, every cut well after it moves by its length,
    // and only those within a few maximal chunks of it differ.
    const std::int64_t near = 2 * chunks::defaultSizes.max;
    std::size_t moved = 0;
    for (std::int64_t point : before) {
        const std::int64_t expected = point <= at ? point : point + inserted;
        if (!after.contains(expected)) {
            ++moved;
            EXPECT_LT(std::abs(point - at), near) << point;
        }
    }
    EXPECT_LE(moved, 4u);
}

std::string listOf(const std::string& content, const chunks::Sizes& sizes = chunks::defaultSizes) {
    return chunks::encode(sizes, static_cast<std::int64_t>(content.size()), cutsOf(content, 4096, sizes));
}

TEST(ChunkList, ReadsBackWhatWasWritten) {
    const std::string content = noise(300000, 4);
    const std::vector<chunks::Cut> cuts = cutsOf(content);
    base::Result<chunks::List> list =
        chunks::parse(listOf(content), static_cast<std::int64_t>(content.size()));
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->sizes.min, chunks::defaultSizes.min);
    EXPECT_EQ(list->sizes.averageBits, chunks::defaultSizes.averageBits);
    EXPECT_EQ(list->sizes.max, chunks::defaultSizes.max);
    EXPECT_EQ(list->sizes.normalization, chunks::defaultSizes.normalization);
    ASSERT_EQ(list->chunks.size(), cuts.size());
    std::int64_t at = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        EXPECT_EQ(list->chunks[i].offset, at);
        EXPECT_EQ(list->chunks[i].length, cuts[i].length);
        EXPECT_EQ(list->chunks[i].hash.size(), chunks::hashBytesFor(cuts.size()));
        EXPECT_TRUE(chunks::sameHash(list->chunks[i].hash, cuts[i].digest));
        EXPECT_FALSE(chunks::sameHash(list->chunks[i].hash, platform::crypto::sha256("other")));
        at += cuts[i].length;
    }
    // The hash bytes grow with the count, so that false matches stay as rare.
    EXPECT_LT(chunks::hashBytesFor(1000), chunks::hashBytesFor(1000000));
    EXPECT_LE(chunks::hashBytesFor(1), chunks::hashBytesFor(1000));
}

// A list as bytes, built field by field, for hostile variants.
struct Fields {
    std::string magic = "VKCL";
    int version = 1;
    int hashLength = 8;
    std::vector<std::uint64_t> head{1024, 12,   32768,
                                    1,    3000, 2};  // min, bits, max, normalization, size, count
    std::vector<std::uint64_t> lengths{2000, 1000};
    std::size_t hashBytes = 16;  // all chunks' hash bytes together
    std::string raw;             // bytes instead of the head's numbers, when not empty
};

void putNumber(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::string bytesOf(const Fields& f) {
    std::string out = f.magic;
    out.push_back(static_cast<char>(f.version));
    out.push_back(static_cast<char>(f.hashLength));
    if (!f.raw.empty()) return out + f.raw;
    for (std::uint64_t n : f.head) putNumber(out, n);
    for (std::uint64_t n : f.lengths) putNumber(out, n);
    return out + std::string(f.hashBytes, 'h');
}

// A test's name from its case's words: all but letters and digits become '_'.
template <typename Case>
std::string nameOfCase(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(*c) ? *c : '_';
    return name;
}

struct Hostile {
    const char* name;
    friend void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }
    Fields fields;
};

class HostileLists : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileLists, AreRefused) { EXPECT_FALSE(chunks::parse(bytesOf(GetParam().fields), 3000)); }

Fields with(void (*change)(Fields&)) {
    Fields f;
    change(f);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    ChunkList, HostileLists,
    ::testing::Values(
        Hostile{"other magic", with([](Fields& f) { f.magic = "VKCX"; })},
        Hostile{"other version", with([](Fields& f) { f.version = 2; })},
        Hostile{"hash too short", with([](Fields& f) { f.hashLength = 5; })},
        Hostile{"hash too long", with([](Fields& f) { f.hashLength = 33; })},
        Hostile{"min below its bound", with([](Fields& f) { f.head[0] = 63; })},
        Hostile{"average below min", with([](Fields& f) { f.head[1] = 9; })},
        Hostile{"max below average", with([](Fields& f) { f.head[2] = 2048; })},
        Hostile{"normalization beyond the average", with([](Fields& f) { f.head[3] = 5; })},
        Hostile{"max beyond a chunk in memory", with([](Fields& f) { f.head[2] = (1u << 20) + 1; })},
        Hostile{"another file size", with([](Fields& f) { f.head[4] = 3001; })},
        Hostile{"more chunks than bytes", with([](Fields& f) { f.head[5] = 1u << 30; })},
        Hostile{"a count past 64 bits", with([](Fields& f) { f.raw = std::string(12, '\xff'); })},
        Hostile{"an overlong number", with([](Fields& f) { f.raw = std::string("\x80\x88\x00\x0c", 4); })},
        Hostile{"a chunk longer than max", with([](Fields& f) {
                    f.lengths = {40000, 1000};
                })},
        Hostile{"a chunk of nothing", with([](Fields& f) {
                    f.lengths = {3000, 0};
                })},
        Hostile{"a short chunk before the last", with([](Fields& f) {
                    f.lengths = {1000, 2000};
                })},
        Hostile{"chunks short of the size", with([](Fields& f) {
                    f.lengths = {2000, 999};
                })},
        Hostile{"chunks past the size", with([](Fields& f) {
                    f.lengths = {2000, 1001};
                })},
        Hostile{"hash bytes missing", with([](Fields& f) { f.hashBytes = 15; })},
        Hostile{"bytes after the hashes", with([](Fields& f) { f.hashBytes = 17; })}),
    nameOfCase<Hostile>);

TEST(ChunkList, TheWellFormedFixtureOfTheHostileCasesIsRead) {
    // The cases above differ from this one in one field each.
    const std::string bytes = bytesOf(Fields{});
    base::Result<chunks::List> list = chunks::parse(bytes, 3000);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->chunks.size(), 2u);
    EXPECT_EQ(list->chunks[1].offset, 2000);
    // No list cut short is read.
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(chunks::parse(bytes.substr(0, n), 3000)) << n;
}

TEST(ChunkList, TheBoundGrowsWithTheFileAndStops) {
    // The publisher's index and pack of a file stay well within what a launcher reads.
    const std::string content = noise(4 << 20, 5);
    const chunks::TwoLevel two =
        chunks::encodeTwoLevel(chunks::defaultSizes, chunks::defaultGrouping, 4 << 20, cutsOf(content));
    EXPECT_LT(static_cast<std::int64_t>(two.pack.size()) * 2, chunks::maxListBytes(4 << 20));
    EXPECT_LT(static_cast<std::int64_t>(two.index.size()) * 16, chunks::maxListBytes(4 << 20));
    EXPECT_LT(chunks::maxListBytes(1 << 20), chunks::maxListBytes(std::int64_t{1} << 30));
    EXPECT_EQ(chunks::maxListBytes(std::int64_t{100} << 30), chunks::maxListBytes(std::int64_t{50} << 30));
}

}  // namespace

namespace {

// The member that names a list is read when it is a string and otherwise passes unread, as any
// other member does: a record that a launcher without lists accepts is accepted here too.
TEST(ChunksMember, IsReadWhenItIsAStringAndIgnoredOtherwise) {
    const std::string sha(64, 'a');
    const std::pair<std::string, std::string> cases[] = {{R"("Chunks":"abc")", "abc"},
                                                         {R"("chunks":")" + sha + "\"", sha},
                                                         {R"("Chunks":12)", ""},
                                                         {R"("Chunks":null)", ""},
                                                         {R"("Chunks":{"x":[1,2]})", ""},
                                                         {R"("Chunks":"abc","Chunks":7)", ""},
                                                         {R"("Chunks":true,"CHUNKS":"d")", "d"}};
    for (const auto& [member, expected] : cases) {
        const std::string body = R"({"Product":"vor-kalimet-windows-x64","Build":1,"Protocol":1,)"
                                 R"("MinimumLauncher":1,"Files":[{"Path":"Vor Kalimet.exe","SHA256":")" +
                                 sha + R"(","Size":1,)" + member + "}]}";
        base::Result<update::release> decoded = update::acceptBody(body);
        ASSERT_TRUE(decoded) << member << ": " << decoded.error().message();
        EXPECT_EQ(decoded->Files.at(0).Chunks, expected) << member;
    }
}

}  // namespace

namespace {

// An index as bytes, built field by field, for hostile variants: two groups, of two chunks
// (1500 and 1000 bytes) and of one (500), with hash bytes of 6.
struct IndexFields {
    int version = 2;
    int hashLength = 6;
    // min, bits, max, normalization, size, group bits, group min, group max, pack size, count
    std::vector<std::uint64_t> head{256, 10, 4096, 1, 3000, 1, 1, 4, 24, 2};
    std::string pack = std::string(32, 'p');
    std::vector<std::uint64_t> groups{16, 2, 2500, 8, 1, 500};  // list length, chunks, bytes
    std::size_t digestBytes = 64;
};

std::string bytesOf(const IndexFields& f) {
    std::string out = "VKCL";
    out.push_back(static_cast<char>(f.version));
    out.push_back(static_cast<char>(f.hashLength));
    for (std::uint64_t n : f.head) putNumber(out, n);
    out += f.pack;
    for (std::uint64_t n : f.groups) putNumber(out, n);
    return out + std::string(f.digestBytes, 'd');
}

// The group lists of the fixture's pack: lengths, then hash bytes.
std::string groupList(const std::vector<std::uint64_t>& lengths) {
    std::string out;
    for (std::uint64_t n : lengths) putNumber(out, n);
    return out + std::string(lengths.size() * 6, 'h');
}

IndexFields withIndex(void (*change)(IndexFields&)) {
    IndexFields f;
    change(f);
    return f;
}

struct HostileIndex {
    const char* name;
    friend void PrintTo(const HostileIndex& h, std::ostream* out) { *out << h.name; }
    IndexFields fields;
};

class HostileIndexes : public ::testing::TestWithParam<HostileIndex> {};

TEST_P(HostileIndexes, AreRefused) { EXPECT_FALSE(chunks::parseIndex(bytesOf(GetParam().fields), 3000)); }

INSTANTIATE_TEST_SUITE_P(
    ChunkIndex, HostileIndexes,
    ::testing::Values(
        HostileIndex{"other version", withIndex([](IndexFields& f) { f.version = 3; })},
        HostileIndex{"a list of every chunk", withIndex([](IndexFields& f) { f.version = 1; })},
        HostileIndex{"hash too short", withIndex([](IndexFields& f) { f.hashLength = 5; })},
        HostileIndex{"sizes not accepted", withIndex([](IndexFields& f) { f.head[0] = 63; })},
        HostileIndex{"another file size", withIndex([](IndexFields& f) { f.head[4] = 3001; })},
        HostileIndex{"group bits beyond their bound", withIndex([](IndexFields& f) { f.head[5] = 17; })},
        HostileIndex{"groups of no chunk", withIndex([](IndexFields& f) { f.head[6] = 0; })},
        HostileIndex{"group min over group max", withIndex([](IndexFields& f) { f.head[6] = 5; })},
        HostileIndex{"group max beyond its bound", withIndex([](IndexFields& f) { f.head[7] = 65537; })},
        HostileIndex{"a pack beyond what is read", withIndex([](IndexFields& f) {
                         f.head[8] = static_cast<std::uint64_t>(chunks::maxListBytes(3000)) + 1;
                     })},
        HostileIndex{"more groups than bytes", withIndex([](IndexFields& f) { f.head[9] = 1u << 30; })},
        HostileIndex{"a group of no chunk",
                     withIndex([](IndexFields& f) { f.groups = {16, 0, 2500, 8, 1, 500}; })},
        HostileIndex{"a group over group max", withIndex([](IndexFields& f) { f.head[7] = 1; })},
        HostileIndex{"a short group before the last", withIndex([](IndexFields& f) {
                         f.head[6] = 2;
                         f.groups = {8, 1, 500, 16, 2, 2500};
                     })},
        HostileIndex{"a list too short for its chunks",
                     withIndex([](IndexFields& f) { f.groups = {13, 2, 2500, 11, 1, 500}; })},
        HostileIndex{"a list too long for its chunks",
                     withIndex([](IndexFields& f) { f.groups = {19, 2, 2500, 5, 1, 500}; })},
        HostileIndex{"a group of fewer bytes than chunks",
                     withIndex([](IndexFields& f) { f.groups = {16, 2, 1, 8, 1, 2999}; })},
        HostileIndex{"a group of more bytes than its chunks hold", withIndex([](IndexFields& f) {
                         f.groups = {16, 2, 2500, 8, 1, 4097};
                         f.head[4] = 6597;
                     })},
        HostileIndex{"groups past the end", withIndex([](IndexFields& f) { f.groups[5] = 501; })},
        HostileIndex{"groups short of the end", withIndex([](IndexFields& f) { f.groups[5] = 499; })},
        HostileIndex{"groups past the pack", withIndex([](IndexFields& f) { f.head[8] = 23; })},
        HostileIndex{"groups short of the pack", withIndex([](IndexFields& f) { f.head[8] = 25; })},
        HostileIndex{"digests missing", withIndex([](IndexFields& f) { f.digestBytes = 63; })},
        HostileIndex{"bytes after the digests", withIndex([](IndexFields& f) { f.digestBytes = 65; })}),
    nameOfCase<HostileIndex>);

TEST(ChunkIndex, TheWellFormedFixtureOfTheHostileCasesIsRead) {
    const std::string bytes = bytesOf(IndexFields{});
    base::Result<chunks::Index> index = chunks::parseIndex(bytes, 3000);
    ASSERT_TRUE(index) << index.error().message();
    ASSERT_EQ(index->groups.size(), 2u);
    EXPECT_EQ(index->groups[1].listAt, 16);
    EXPECT_EQ(index->groups[1].offset, 2500);
    EXPECT_EQ(index->pack,
              platform::crypto::digestText(platform::crypto::Digest{
                  'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p',
                  'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p', 'p'}));
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(chunks::parseIndex(bytes.substr(0, n), 3000)) << n;

    base::Result<chunks::List> list = chunks::parsePack(*index, groupList({1500, 1000}) + groupList({500}));
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->chunks.size(), 3u);
    EXPECT_EQ(list->chunks[2].offset, 2500);
    EXPECT_EQ(list->chunks[2].hash, "hhhhhh");
}

// Packs that the fixture's index names, each wrong in one way.
TEST(ChunkIndex, HostilePacksAreRefused) {
    base::Result<chunks::Index> index = chunks::parseIndex(bytesOf(IndexFields{}), 3000);
    ASSERT_TRUE(index) << index.error().message();
    const std::pair<const char*, std::string> cases[] = {
        {"a pack of another size", groupList({1500, 1000}) + groupList({500}) + "x"},
        {"a chunk of nothing", groupList({2500, 0}) + groupList({500})},
        {"a short chunk before the last", groupList({2400, 100}) + groupList({500})},
        {"a chunk beyond max", groupList({5000, 1000}) + groupList({500})},
        {"chunks past the group", groupList({1500, 1001}) + groupList({500})},
        {"chunks short of the group", groupList({1500, 999}) + groupList({500})},
        {"a short chunk at the end of the first group", groupList({2300, 200}) + groupList({500})},
    };
    for (const auto& [name, pack] : cases) EXPECT_FALSE(chunks::parsePack(*index, pack)) << name;
    // A group before the one that holds the offset is not read.
    EXPECT_TRUE(chunks::parsePack(*index, std::string(16, 'x') + groupList({500}), 2500));
    EXPECT_FALSE(chunks::parsePack(*index, std::string(16, 'x') + groupList({500}), 2499));
}

TEST(ChunkIndex, ReadsBackTheListOfEveryChunk) {
    const std::string content = noise(6 << 20, 11);
    const auto size = static_cast<std::int64_t>(content.size());
    const std::vector<chunks::Cut> cuts = cutsOf(content);
    const chunks::TwoLevel two =
        chunks::encodeTwoLevel(chunks::defaultSizes, chunks::defaultGrouping, size, cuts);
    base::Result<chunks::Index> index = chunks::parseIndex(two.index, size);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->pack, platform::crypto::digestText(platform::crypto::sha256(two.pack)));
    EXPECT_GT(index->groups.size(), 4u);
    for (const chunks::Group& g : index->groups) {
        EXPECT_EQ(platform::crypto::sha256(std::string_view(two.pack).substr(g.listAt, g.listLength)),
                  g.digest);
    }
    base::Result<chunks::List> list = chunks::parsePack(*index, two.pack);
    ASSERT_TRUE(list) << list.error().message();
    base::Result<chunks::List> flat = chunks::parse(listOf(content), size);
    ASSERT_TRUE(flat);
    ASSERT_EQ(list->chunks.size(), flat->chunks.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        EXPECT_EQ(list->chunks[i].offset, flat->chunks[i].offset);
        EXPECT_EQ(list->chunks[i].hash, flat->chunks[i].hash);
    }
}

// Groups end where the chunks' digests say, so an edit changes only the groups around it.
TEST(ChunkIndex, AnInsertionChangesOnlyTheGroupsNearIt) {
    const std::string before = noise(8 << 20, 12);
    const std::string after = before.substr(0, 3 << 20) + noise(10000, 13) + before.substr(3 << 20);
    auto groupsOf = [](const std::string& content) {
        const auto size = static_cast<std::int64_t>(content.size());
        const chunks::TwoLevel two =
            chunks::encodeTwoLevel(chunks::defaultSizes, chunks::defaultGrouping, size, cutsOf(content));
        base::Result<chunks::Index> index = chunks::parseIndex(two.index, size);
        EXPECT_TRUE(index);
        return index ? index->groups : std::vector<chunks::Group>{};
    };
    const std::vector<chunks::Group> old = groupsOf(before), fresh = groupsOf(after);
    std::set<platform::crypto::Digest> known;
    for (const chunks::Group& g : old) known.insert(g.digest);
    std::size_t changed = 0;
    for (const chunks::Group& g : fresh) changed += known.contains(g.digest) ? 0 : 1;
    EXPECT_GT(fresh.size(), 8u);
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 2u);
}

}  // namespace
