// Downloads built from chunks against the scripted server: local chunks read from an older
// version of the file, only the missing runs fetched in bounded ranges, and every way back to the
// download of the whole object.
#include "update/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "tests/support/scripted_server.h"
#include "update/chunks.h"
#include "update/installer.h"

namespace {

using testsupport::noise;

namespace fs = platform::fs;
using testsupport::ReceivedRequest;
using testsupport::Reply;

// Takes content by value, so the caller's string stays as it was. Keep at + length within the
// content: std::string::replace shortens the removed part at the end of the string but still
// inserts all of the noise, so the result would grow. An at past the end throws std::out_of_range.
std::string overwritten(std::string content, std::size_t at, std::size_t length, unsigned seed) {
    content.replace(at, length, noise(length, seed));
    return content;
}

// One object request's range: [from, to], or none for a request of the whole.
struct Range {
    std::int64_t from = 0;
    std::optional<std::int64_t> to;  // none: open-ended, "bytes=N-"
};

// Gives none when the request has no Range header, which the tests read as a request for the whole
// object. It expects a single range with a start: a suffix range such as "bytes=-5" leaves an
// empty start, on which std::stoll throws.
std::optional<Range> rangeOf(const ReceivedRequest& r) {
    const std::string range = r.header("Range");
    if (range.empty()) return std::nullopt;
    // For "bytes=100-199" the dash is at 9, so substr(6, 3) skips "bytes=" and gives 100, and the
    // rest gives 199. For "bytes=100-" nothing follows the dash and the end stays none.
    const std::size_t dash = range.find('-');
    Range out{.from = std::stoll(range.substr(6, dash - 6))};
    if (dash + 1 < range.size()) out.to = std::stoll(range.substr(dash + 1));
    return out;
}

// The upper bound of a chunk's length. The byte budgets below allow two of these around each edit,
// because an edit can touch a chunk at either end and the cuts next to it may move.
constexpr std::int64_t largest = update::chunks::defaultSizes.max;

// The cases of the table below change its fields, so they are public.
class DeltaFetch : public ::testing::Test {
public:
    void SetUp() override {
        // The installer gets a destination whose parent folder exists already. A failed ASSERT
        // here keeps the test body from running.
        ASSERT_TRUE(fs::createFolders(fs::parent(destination)));
        server.handle([this](const ReceivedRequest& r) { return answer(r); });
    }

    // The old version in a source file, the new one on the server with its list.
    void versions(std::string before, std::string after) {
        old = std::move(before);
        fresh = std::move(after);
        testsupport::writeAt(root, "old/file.bin", old);
        // This has to come before serveList: it assigns the whole entry, while serveList sets only
        // its Chunks field, which a later assignment would overwrite.
        object = testsupport::entryOf("data/file.bin", fresh);
        serveList(testsupport::chunkListOf(fresh));
    }
    // Names the list by the digest of the very bytes served, so any text passed here agrees with
    // its name. A case that needs a list with a wrong digest has to put the earlier name back
    // afterwards.
    void serveList(std::string list) {
        std::lock_guard hold(lock);
        listBody = std::move(list);
        object.Chunks = testsupport::shaOf(listBody);
    }

    // The same with an index and its pack.
    void indexed(std::string before, std::string after) {
        versions(std::move(before), std::move(after));
        serveIndex(testsupport::chunkIndexOf(fresh));
    }
    void serveIndex(update::chunks::TwoLevel two) {
        // serveList takes the lock itself. It is called before the lock is taken here because
        // std::mutex is not recursive, and locking it twice on one thread is undefined behaviour.
        serveList(two.index);
        std::lock_guard hold(lock);
        packBody = std::move(two.pack);
        packName = testsupport::shaOf(packBody);
    }

    // Goes by target: the pack, then the list, then the object, and 404 for the rest. The scripted
    // answers are called with the lock held, so they must not call serveList, progress or anything
    // else that locks. A script that returns none leaves the request to the plain range reply.
    Reply answer(const ReceivedRequest& r) {
        std::lock_guard hold(lock);
        // packName is empty until serveIndex has run. Without this check, a bare
        // "/windows/objects/" target would match and get an empty pack.
        if (!packName.empty() && r.target == "/windows/objects/" + packName) {
            if (packAnswer) {
                if (std::optional<Reply> scripted = packAnswer(r, packBody)) return *scripted;
            }
            return testsupport::rangeReply(r, packBody);
        }
        if (r.target == "/windows/objects/" + object.Chunks && !object.Chunks.empty()) {
            if (listAnswer) return *listAnswer;
            return Reply::ok(listBody);
        }
        if (r.target != "/windows/objects/" + object.SHA256) return Reply::status("HTTP/1.1 404 Not Found");
        if (objectAnswer) {
            if (std::optional<Reply> scripted = objectAnswer(r, fresh)) return *scripted;
        }
        return testsupport::rangeReply(r, fresh);
    }

    // Both byte callbacks feed the same counter, so a test sees one total whichever way the bytes
    // came. The transfer never asks to stop, and its only source is the old version that
    // versions() wrote.
    base::Status fetch() {
        const update::Transfer transfer{.found = [this](std::int64_t bytes) { progress(bytes); },
                                        .received = [this](std::int64_t bytes) { progress(bytes); },
                                        .stopped = [] { return false; },
                                        .sources = {testsupport::at(root, "old/file.bin")}};
        return engine.fetch(object, destination, transfer);
    }
    void progress(std::int64_t bytes) {
        std::lock_guard hold(lock);
        EXPECT_GE(bytes, 0) << "progress went back";
        counted += bytes;
        // Runs with the lock held, after the count. A hook may touch files, as the local chunk
        // case does, but must not call a method that takes the lock.
        onProgress();
    }

    // The requests for the object, and how many for the list.
    std::vector<ReceivedRequest> objectRequests() const {
        std::vector<ReceivedRequest> out;
        for (const ReceivedRequest& r : server.requests())
            if (r.target == "/windows/objects/" + object.SHA256) out.push_back(r);
        return out;
    }
    std::vector<ReceivedRequest> packRequests() const {
        std::vector<ReceivedRequest> out;
        for (const ReceivedRequest& r : server.requests())
            if (!packName.empty() && r.target == "/windows/objects/" + packName) out.push_back(r);
        return out;
    }
    // Compares with the name in object.Chunks at the time of the call, so a case that renames the
    // list must do so before fetch(). With an empty name it gives 0 whatever was requested.
    int listRequests() const {
        int count = 0;
        for (const ReceivedRequest& r : server.requests())
            count += !object.Chunks.empty() && r.target == "/windows/objects/" + object.Chunks ? 1 : 0;
        return count;
    }
    // The bytes that bounded ranges asked for.
    std::int64_t rangedBytes() const {
        std::int64_t bytes = 0;
        for (const ReceivedRequest& r : objectRequests()) {
            std::optional<Range> range = rangeOf(r);
            // Both ends of a range are inclusive: "bytes=100-199" adds 199 - 100 + 1 = 100.
            // Open-ended requests add nothing, so a test that relies on this sum also has to check
            // that every range is bounded.
            if (range && range->to) bytes += *range->to - range->from + 1;
        }
        return bytes;
    }

    // Holds for the fallbacks too: when local chunks are dropped and the whole object is
    // downloaded, the progress must still add up to the object's size and not to more. The count
    // starts at 0 with each test, so this suits a test with one fetch().
    void expectInPlace() {
        EXPECT_EQ(testsupport::contentOf(destination), fresh);
        EXPECT_FALSE(testsupport::exists(update::paths::partial(root, object.SHA256)));
        std::lock_guard hold(lock);
        EXPECT_EQ(counted, object.Size) << "every byte of the object counted once";
    }

    // Members are initialised in the order they are declared. engine reads root, server and log,
    // and destination reads root, so those must stay above them.
    std::string root = testsupport::scratchFolder("delta");
    testsupport::ScriptedServer server;
    testsupport::ReportLog log;
    update::installer engine = testsupport::makeInstaller(root, server.url("/windows/"), log);
    std::string destination = testsupport::at(update::paths::slotFolder(root, 'b'), "data/file.bin");

    // Guards what the server's handler and the progress callbacks share with the test body: the
    // served bodies, their names and the count.
    std::mutex lock;
    std::string old, fresh, listBody, packBody, packName;
    std::function<std::optional<Reply>(const ReceivedRequest&, const std::string& pack)> packAnswer;
    update::entry object;
    std::optional<Reply> listAnswer;
    std::function<std::optional<Reply>(const ReceivedRequest&, const std::string& content)> objectAnswer;
    // Never empty, since progress() calls it without a check; calling an empty std::function would
    // throw.
    std::function<void()> onProgress = [] {};
    std::int64_t counted = 0;
};

TEST_F(DeltaFetch, TakesLocalChunksAndFetchesOnlyTheRunsAroundTheEdits) {
    const std::string before = noise(1 << 20, 1);
    const std::vector<std::int64_t> edits{300000, 800000};
    std::string after = before;
    // Each edit replaces bytes in place, so offsets after it stay the same. The position doubles
    // as the seed, which gives the two edits different seeds.
    for (std::int64_t at : edits) after = overwritten(after, at, 3000, static_cast<unsigned>(at));
    versions(before, after);

    ASSERT_TRUE(fetch());
    expectInPlace();
    EXPECT_EQ(listRequests(), 1);
    const std::vector<ReceivedRequest> requests = objectRequests();
    ASSERT_FALSE(requests.empty());
    for (const ReceivedRequest& r : requests) {
        std::optional<Range> range = rangeOf(r);
        ASSERT_TRUE(range && range->to) << "only bounded ranges: " << r.header("Range");
        // Each run lies around one edit, within a chunk or two of it.
        bool nearAnEdit = false;
        for (std::int64_t at : edits) {
            nearAnEdit =
                nearAnEdit || (range->from >= at - 2 * largest && *range->to < at + 3000 + 2 * largest);
        }
        EXPECT_TRUE(nearAnEdit) << r.header("Range");
    }
    // Two edits allow 2 * (3000 + 2 * largest) bytes in all. The loop above bounds where each
    // range lies; this bounds their sum, so many overlapping ranges near an edit would fail here.
    EXPECT_LE(rangedBytes(), static_cast<std::int64_t>(edits.size()) * (3000 + 2 * largest));
}

TEST_F(DeltaFetch, AnInsertionNearTheStartCostsAboutOneChunk) {
    const std::string before = noise(4 << 20, 2);
    // Everything from byte 5000 on moves by 100 bytes, so no later chunk is at its old offset. The
    // small budget below can only be met if local chunks are found by their content and not by
    // their position.
    versions(before, before.substr(0, 5000) + noise(100, 3) + before.substr(5000));

    ASSERT_TRUE(fetch());
    expectInPlace();
    ASSERT_EQ(objectRequests().size(), 1u);
    const std::optional<Range> range = rangeOf(objectRequests()[0]);
    ASSERT_TRUE(range && range->to) << objectRequests()[0].header("Range");
    EXPECT_LT(range->from, 5000);
    EXPECT_LE(rangedBytes(), 100 + 2 * largest) << "not the rest of the file";
}

// The groups of the new index whose digests the old content's index does not have.
// A file changed almost everywhere saves too little in local chunks for the round trips of its
// runs, as a new build of a native binary does: the whole object is fetched in one request.
TEST_F(DeltaFetch, AFileChangedAlmostEverywhereIsDownloadedWhole) {
    const std::string before = noise(4 << 20, 23);
    std::string after = before;
    // Edits start every 49152 bytes, at 0, 49152 and so on up to 4177920, which makes 86 of them.
    // They change 258000 of 4194304 bytes, about 6 %, yet touch chunks all through the file.
    for (std::size_t at = 0; at + 3000 < after.size(); at += 48 * 1024)
        after = overwritten(after, at, 3000, static_cast<unsigned>(at + 1));
    indexed(before, after);

    ASSERT_TRUE(fetch());
    expectInPlace();
    const std::vector<ReceivedRequest> requests = objectRequests();
    ASSERT_EQ(requests.size(), 1u);
    // An empty header means no range at all. One bounded range over everything would pass the
    // count above but not this check.
    EXPECT_EQ(requests.front().header("Range"), "");
}

// Cuts both contents afresh and compares groups by digest alone, so a group that only moved counts
// as unchanged. The result keeps the order of the new index.
std::vector<update::chunks::Group> changedGroups(const std::string& old, const std::string& fresh) {
    auto indexOf = [](const std::string& content) {
        base::Result<update::chunks::Index> index = update::chunks::parseIndex(
            testsupport::chunkIndexOf(content).index, static_cast<std::int64_t>(content.size()));
        // A failed parse is reported but does not stop the test, and an empty index takes its
        // place. For the old content that makes every new group count as changed; for the new one
        // the result is empty.
        EXPECT_TRUE(index);
        return index ? *index : update::chunks::Index{};
    };
    std::vector<update::chunks::Group> out;
    const update::chunks::Index before = indexOf(old);
    // The loop binds to a data member of the temporary Index, which keeps the whole temporary
    // alive until the loop ends. That would not hold if groups became a function returning a
    // reference.
    for (const update::chunks::Group& g : indexOf(fresh).groups) {
        if (std::none_of(before.groups.begin(), before.groups.end(),
                         [&](const update::chunks::Group& o) { return o.digest == g.digest; }))
            out.push_back(g);
    }
    return out;
}

TEST_F(DeltaFetch, WithAnIndexFetchesOnlyTheChangedGroupsOfThePack) {
    const std::string before = noise(8 << 20, 21);
    const std::vector<std::int64_t> edits{1 << 20, 5 << 20};
    std::string after = before;
    for (std::int64_t at : edits) after = overwritten(after, at, 3000, static_cast<unsigned>(at));
    indexed(before, after);
    const std::vector<update::chunks::Group> changed = changedGroups(before, after);
    ASSERT_FALSE(changed.empty());

    ASSERT_TRUE(fetch());
    expectInPlace();
    EXPECT_EQ(listRequests(), 1);
    // Every range of the pack is bounded and lies on changed groups; every changed group is in one.
    std::int64_t asked = 0;
    // One flag per changed group, set by whichever range contains it. Two groups may share a
    // range, so the number of requests says nothing about the number of groups.
    std::vector<bool> covered(changed.size());
    for (const ReceivedRequest& r : packRequests()) {
        const std::optional<Range> range = rangeOf(r);
        ASSERT_TRUE(range && range->to) << "only bounded ranges of the pack: " << r.header("Range");
        asked += *range->to - range->from + 1;
        bool onAChangedGroup = false;
        for (std::size_t i = 0; i < changed.size(); ++i) {
            // A group counts only when its whole list is in the range. A list at 1000 with length
            // 200 fills bytes 1000 to 1199, so a range of 900 to 1199 contains it and one ending
            // at 1198 does not.
            const bool inside = changed[i].listAt >= range->from &&
                                changed[i].listAt + changed[i].listLength - 1 <= *range->to;
            covered[i] = covered[i] || inside;
            onAChangedGroup = onAChangedGroup || inside;
        }
        EXPECT_TRUE(onAChangedGroup) << r.header("Range");
    }
    for (std::size_t i = 0; i < changed.size(); ++i)
        EXPECT_TRUE(covered[i]) << "group at " << changed[i].offset;
    std::int64_t changedBytes = 0;
    for (const update::chunks::Group& g : changed) changedBytes += g.listLength;
    // Ranges may run over unchanged lists between two changed ones. The allowance is one packGap
    // for each request on top of the changed lists.
    EXPECT_LE(asked,
              changedBytes + static_cast<std::int64_t>(packRequests().size()) * update::delta::packGap);
    EXPECT_LT(asked * 4, static_cast<std::int64_t>(packBody.size())) << "not the whole pack";
    // The object's ranges lie around the edits, as with a list of every chunk.
    for (const ReceivedRequest& r : objectRequests()) {
        const std::optional<Range> range = rangeOf(r);
        ASSERT_TRUE(range && range->to) << r.header("Range");
    }
    EXPECT_LE(rangedBytes(), static_cast<std::int64_t>(edits.size()) * (3000 + 2 * largest));
}

// A range that spans a local group between two missing ones brings that group's bytes too; they
// are not taken, so a server that sends other bytes there changes nothing.
TEST_F(DeltaFetch, WithAnIndexTakesOnlyTheMissingGroupsOfARange) {
    const std::string before = noise(8 << 20, 24);
    base::Result<update::chunks::Index> index = update::chunks::parseIndex(
        testsupport::chunkIndexOf(before).index, static_cast<std::int64_t>(before.size()));
    ASSERT_TRUE(index);
    const std::vector<update::chunks::Group>& groups = index->groups;
    // Starts at 1 and stops short of the last group, so that both neighbours exist. The loop stops
    // at the first list shorter than packGap, which is short enough to be read through instead of
    // splitting the range. If there is none, small + 1 reaches the number of groups and the ASSERT
    // below fails.
    std::size_t small = 1;
    while (small + 1 < groups.size() && groups[small].listLength >= update::delta::packGap) ++small;
    ASSERT_LT(small + 1, groups.size()) << "the fixture has a small group between two others";
    // An edit inside each neighbour of the small group, away from their last chunks.
    std::string after = before;
    // For a group at offset 300000 with length 90000, the edit starts at 330000. Touching a
    // neighbour's last chunk could move the cut where the small group begins and change its digest
    // too, which the check below rules out.
    for (std::size_t g : {small - 1, small + 1})
        after = overwritten(after, static_cast<std::size_t>(groups[g].offset + groups[g].length / 3), 100,
                            static_cast<unsigned>(g));
    indexed(before, after);
    const std::vector<update::chunks::Group> changed = changedGroups(before, after);
    ASSERT_TRUE(std::none_of(changed.begin(), changed.end(), [&](const update::chunks::Group& g) {
        return g.digest == groups[small].digest;
    })) << "the small group stays local";
    packAnswer = [changed](const ReceivedRequest& r, const std::string& pack) -> std::optional<Reply> {
        // Serves the true bytes only at the changed groups and 'x' everywhere else, at unchanged
        // offsets and with the same total size. Any use of the small group's bytes from the range
        // would therefore meet a list that is not the real one.
        std::string other(pack.size(), 'x');
        for (const update::chunks::Group& g : changed)
            other.replace(static_cast<std::size_t>(g.listAt), g.listLength, pack, g.listAt, g.listLength);
        return testsupport::rangeReply(r, other);
    };

    ASSERT_TRUE(fetch());
    expectInPlace();
    EXPECT_EQ(packRequests().size(), 1u) << "the two missing groups in one range";
    for (const ReceivedRequest& r : objectRequests()) {
        const std::optional<Range> range = rangeOf(r);
        EXPECT_TRUE(range && range->to) << "no download of the whole: " << r.header("Range");
    }
}

// What a case does to the pack; the download must end with the object in place, downloaded whole
// with no range of the object asked for.
struct PackFallback {
    // Also becomes the end of the test's name, where GoogleTest accepts only letters, digits and
    // underscores and wants each name once per suite. PrintTo keeps failure messages to this name.
    const char* name;
    friend void PrintTo(const PackFallback& f, std::ostream* out) { *out << f.name; }
    std::function<std::optional<Reply>(const DeltaFetch&, const ReceivedRequest&, const std::string& pack)>
        answer;
};

class DeltaPackFallbacks : public DeltaFetch, public ::testing::WithParamInterface<PackFallback> {};

TEST_P(DeltaPackFallbacks, EndInTheDownloadOfTheWhole) {
    const std::string before = noise(4 << 20, 22);
    indexed(before, overwritten(before, 2 << 20, 2000, 23));
    // The case is called from answer() with the lock held. It may read the fields of the test
    // directly but must not call methods that lock.
    packAnswer = [this](const ReceivedRequest& r, const std::string& pack) {
        return GetParam().answer(*this, r, pack);
    };

    ASSERT_TRUE(fetch());
    expectInPlace();
    // Shows that the pack was really tried. Without this, a fetch that ignored the index and took
    // the whole object at once would pass too.
    EXPECT_FALSE(packRequests().empty());
    const std::vector<ReceivedRequest> requests = objectRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(rangeOf(requests[0])) << requests[0].header("Range");
}

INSTANTIATE_TEST_SUITE_P(
    Delta, DeltaPackFallbacks,
    ::testing::Values(
        PackFallback{"AGroupListThatFailsItsDigest",
                     [](const DeltaFetch& f, const ReceivedRequest& r,
                        const std::string& pack) -> std::optional<Reply> {
                         // The last hash byte of every group: the lists still read, but name
                         // other chunks.
                         std::string damaged = pack;
                         // With an index served, listBody holds the index. It is read again here
                         // to find where each group's list lies in the pack.
                         base::Result<update::chunks::Index> index =
                             update::chunks::parseIndex(f.listBody, f.object.Size);
                         if (!index) return std::nullopt;
                         for (const update::chunks::Group& g : index->groups)
                             damaged[static_cast<std::size_t>(g.listAt + g.listLength - 1)] ^= 1;
                         return testsupport::rangeReply(r, damaged);
                     }},
        PackFallback{"ARangeOfThePackAnsweredWhole",
                     [](const DeltaFetch&, const ReceivedRequest&,
                        const std::string& pack) -> std::optional<Reply> { return Reply::ok(pack); }},
        PackFallback{
            "ARangeOfThePackAnsweredWithAnotherRange",
            [](const DeltaFetch&, const ReceivedRequest&, const std::string& pack) -> std::optional<Reply> {
                // The reply is consistent in itself, ten bytes under a header that says 0-9, but
                // it is not the range asked for. Only comparing Content-Range with the request
                // reveals that.
                return Reply::status("HTTP/1.1 206 Partial Content", pack.substr(0, 10))
                    .withHeader("Content-Range", "bytes 0-9/" + std::to_string(pack.size()));
            }},
        PackFallback{
            "ARangeOfThePackCutShort",
            [](const DeltaFetch&, const ReceivedRequest& r, const std::string& pack) -> std::optional<Reply> {
                // The reply is built for the full range first and then stopped after half of its
                // body.
                Reply whole = testsupport::rangeReply(r, pack);
                return whole.cutAfter(whole.body.size() / 2);
            }},
        PackFallback{"ThePackMissing",
                     [](const DeltaFetch&, const ReceivedRequest&, const std::string&)
                         -> std::optional<Reply> { return Reply::status("HTTP/1.1 404 Not Found"); }}),
    [](const ::testing::TestParamInfo<PackFallback>& info) { return std::string(info.param.name); });

// What a case does to the list, the server or the source; the download must still end with the
// object in place, through the download of the whole.
struct Fallback {
    const char* name;
    friend void PrintTo(const Fallback& f, std::ostream* out) { *out << f.name; }
    // Runs after versions() and before fetch(), so it can change the entry, the served list or the
    // scripted answers. Hooks that it stores act later, during the download.
    std::function<void(DeltaFetch&)> arrange;
    // False for the cases whose Chunks field is empty or no digest, where there is no name to ask
    // for. The test otherwise expects exactly one request, so a rejected list must not be asked
    // for again.
    bool listAsked;
    bool rangesAsked;  // whether any bounded range was asked for
    // How the last object request asks for the object.
    enum class Last { whole, restOfThePartial, boundedAnsweredWhole } last;
};

class DeltaFallbacks : public DeltaFetch, public ::testing::WithParamInterface<Fallback> {};

TEST_P(DeltaFallbacks, EndInTheDownloadOfTheWhole) {
    const Fallback& c = GetParam();
    const std::string before = noise(1 << 20, 4);
    versions(before, overwritten(before, 500000, 2000, 5));
    // Changes must come after versions(), which writes the source and sets the entry and the list
    // anew.
    c.arrange(*this);

    ASSERT_TRUE(fetch());
    expectInPlace();
    EXPECT_EQ(listRequests(), c.listAsked ? 1 : 0);
    const std::vector<ReceivedRequest> requests = objectRequests();
    ASSERT_FALSE(requests.empty());
    bool bounded = false;
    // One bounded request anywhere is enough. The last request is judged separately, as a case may
    // begin with a bounded range and end with an open-ended one.
    for (const ReceivedRequest& r : requests) bounded = bounded || (rangeOf(r) && rangeOf(r)->to);
    EXPECT_EQ(bounded, c.rangesAsked);
    const std::optional<Range> last = rangeOf(requests.back());
    switch (c.last) {
        case Fallback::Last::whole:
            EXPECT_FALSE(last) << requests.back().header("Range");
            break;
        case Fallback::Last::restOfThePartial:
            // From the partial download's length on, not from the start again.
            ASSERT_TRUE(last && !last->to) << requests.back().header("Range");
            EXPECT_GT(last->from, 0);
            break;
        case Fallback::Last::boundedAnsweredWhole:
            ASSERT_TRUE(last && last->to) << requests.back().header("Range");
            // A server may answer a range with 200 and the full body. That body is used as it
            // comes, so no second request for the object follows.
            EXPECT_EQ(requests.size(), 1u) << "the whole answer is the download";
            break;
    }
}

// The list of the old content: its chunks' hashes, but the new content at their places.
void listOfTheOldContent(DeltaFetch& f) { f.serveList(testsupport::chunkListOf(f.old)); }

// In the last case the list matches its digest, parses, and names chunks that are all in the
// source, so no range is needed. The assembled bytes are the old content, though, and only the
// digest of the whole object tells them apart. The download then starts again from the first byte,
// without a Range header.
INSTANTIATE_TEST_SUITE_P(
    Delta, DeltaFallbacks,
    ::testing::Values(
        Fallback{"NoListNamed", [](DeltaFetch& f) { f.object.Chunks.clear(); }, false, false,
                 Fallback::Last::whole},
        Fallback{"NamedByNoDigest", [](DeltaFetch& f) { f.object.Chunks = "not a digest"; }, false, false,
                 Fallback::Last::whole},
        Fallback{"ListOfAnotherDigest",
                 [](DeltaFetch& f) {
                     // One flipped bit in the last byte gives the list another digest. serveList
                     // renames the entry to match, so the saved name is put back and the server
                     // sends the changed list under the old one.
                     std::string list = f.listBody;
                     list.back() ^= 1;
                     const std::string named = f.object.Chunks;
                     f.serveList(list);
                     f.object.Chunks = named;
                 },
                 true, false, Fallback::Last::whole},
        Fallback{"ListOverItsBound",
                 [](DeltaFetch& f) {
                     // The padding alone is as long as the bound, so the list exceeds it by its
                     // own length. Its digest matches, which leaves the digest check nothing to
                     // object to.
                     f.serveList(f.listBody + std::string(static_cast<std::size_t>(
                                                              update::chunks::maxListBytes(f.object.Size)),
                                                          'x'));
                 },
                 true, false, Fallback::Last::whole},
        Fallback{"ListThatDoesNotParse", [](DeltaFetch& f) { f.serveList(f.listBody + "x"); }, true, false,
                 Fallback::Last::whole},
        Fallback{"ListMissing", [](DeltaFetch& f) { f.listAnswer = Reply::status("HTTP/1.1 404 Not Found"); },
                 true, false, Fallback::Last::whole},
        Fallback{"RangeAnsweredWhole",
                 [](DeltaFetch& f) {
                     f.objectAnswer = [](const ReceivedRequest&, const std::string& content) {
                         return Reply::ok(content);
                     };
                 },
                 true, true, Fallback::Last::boundedAnsweredWhole},
        Fallback{"RangeAnsweredWithAnotherRange",
                 [](DeltaFetch& f) {
                     f.objectAnswer = [](const ReceivedRequest& r,
                                         const std::string& content) -> std::optional<Reply> {
                         std::optional<Range> range = rangeOf(r);
                         // Spoils bounded ranges only. The open-ended request for the rest gets
                         // the true bytes from answer(), so the fallback can finish.
                         if (!range || !range->to) return std::nullopt;
                         return Reply::status("HTTP/1.1 206 Partial Content", content.substr(0, 10))
                             .withHeader("Content-Range", "bytes 0-9/" + std::to_string(content.size()));
                     };
                 },
                 true, true, Fallback::Last::restOfThePartial},
        Fallback{"LocalChunkThatFailsItsCheck",
                 [](DeltaFetch& f) {
                     // The source changes once it has been cut, before its chunks are read.
                     f.onProgress = [&f, changed = false]() mutable {
                         // The flag lives in the lambda, so the source is replaced once, at the
                         // first progress call. The new file has the same length, so its size
                         // gives nothing away and only a check of the chunk's bytes can. That
                         // happens ahead of the edit at 500000, hence no bounded range is asked
                         // for.
                         if (!changed)
                             testsupport::writeAt(f.root, "old/file.bin", std::string(f.old.size(), 'z'));
                         changed = true;
                     };
                 },
                 true, false, Fallback::Last::restOfThePartial},
        Fallback{"ListNamingChunksThatAreNotWhereItSays", listOfTheOldContent, true, false,
                 Fallback::Last::whole}),
    [](const ::testing::TestParamInfo<Fallback>& info) { return std::string(info.param.name); });

TEST_F(DeltaFetch, ACutOffAssemblyResumesWithWhatIsStillMissing) {
    const std::string before = noise(1 << 20, 6);
    std::string after = before;
    for (std::size_t at : {200000u, 500000u, 900000u})
        after = overwritten(after, at, 4000, static_cast<unsigned>(at));
    versions(before, after);
    // The second run is cut off half-way.
    int runs = 0;
    objectAnswer = [&runs](const ReceivedRequest& r, const std::string& content) -> std::optional<Reply> {
        // Counts requests for the object across both fetches. The first run, near 200000, arrives
        // in full, the second stops half-way, and every request from the third on gets the plain
        // answer, so the second fetch() succeeds.
        if (++runs != 2) return std::nullopt;
        Reply whole = testsupport::rangeReply(r, content);
        return whole.cutAfter(whole.body.size() / 2);
    };
    // A connection cut off in a range of the object fails the fetch and keeps the partial
    // download, instead of turning to a download of the whole.
    ASSERT_FALSE(fetch());
    std::optional<std::string> kept = testsupport::contentOf(update::paths::partial(root, object.SHA256));
    ASSERT_TRUE(kept);
    // The first run was written, so more than 200000 bytes are kept. The cut came in the run near
    // 500000, so the edit at 900000 was not reached.
    ASSERT_GT(kept->size(), 200000u);
    ASSERT_LT(kept->size(), 900000u);
    EXPECT_EQ(*kept, fresh.substr(0, kept->size())) << "the partial download is the object's first bytes";

    // Marks where the second fetch's requests begin, as the server's record covers both.
    const std::size_t before2 = objectRequests().size();
    {
        std::lock_guard hold(lock);
        counted = 0;
    }
    ASSERT_TRUE(fetch());
    EXPECT_EQ(testsupport::contentOf(destination), fresh);
    const std::vector<ReceivedRequest> requests = objectRequests();
    ASSERT_GT(requests.size(), before2);
    for (std::size_t i = before2; i < requests.size(); ++i) {
        const std::optional<Range> range = rangeOf(requests[i]);
        ASSERT_TRUE(range && range->to) << requests[i].header("Range");
        EXPECT_GE(range->from, static_cast<std::int64_t>(kept->size())) << requests[i].header("Range");
    }
    // The cut can fall inside a chunk, and the bytes before it are still used: with 502000 bytes
    // kept, the first new range begins at 502000 and not at the start of that chunk or run.
    EXPECT_EQ(rangeOf(requests[before2])->from, static_cast<std::int64_t>(kept->size()))
        << "the rest of the cut-off run first";
}

}  // namespace
