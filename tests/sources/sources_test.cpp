// The release sources: the server's current record through the scripted server, and the slot
// records of a data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "tests/support/env.h"
#include "tests/support/releases.h"
#include "tests/support/scripted_server.h"
#include "update/installer.h"

namespace {

namespace fs = platform::fs;
using testsupport::Reply;
using testsupport::ScriptedServer;

// One byte more than 8 MiB, which is 8 * 1,048,576 = 8,388,608. Reading up to this length is
// enough to tell an overlong record from one of exactly 8 MiB, without taking in the rest.
constexpr std::size_t limit = 8'388'609;

// Bytes that differ from one position to the next, so that a shifted or re-read piece shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Neighbours lie 7 letters apart, so positions 0, 1 and 2 give a, h and o. That alone would
    // repeat every 26 bytes, so i / 251 moves the letters on by one after each 251 bytes: position
    // 251 gives q, (1757 + 1) % 26 = 16, where the plain step would give p.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// The tests of index leave the root empty, and those of local pass their scratch folder. The test
// public key is the one that records from signedRelease must verify against.
update::installer installerFor(std::string baseURL, std::string root = {}) {
    return update::installer{std::move(root), std::move(baseURL), testsupport::testPublicKey(),
                             platform::http::Client(), nullptr};
}

class IndexTest : public ::testing::Test {
protected:
    ScriptedServer server;
    // Takes its address from server, so it has to be declared after it: members are initialized in
    // the order of their declaration.
    update::installer inst = installerFor(server.url("/windows/"));

    // Every request that index makes is the one GET of the record, asking past every cache.
    void TearDown() override {
        // Runs after every test of the fixture. With no requests the loop checks nothing, so tests
        // that depend on a request having been made also check the count.
        for (const testsupport::ReceivedRequest& r : server.requests()) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.target, "/windows/current.vk");
            EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        }
    }
};

struct BodyCase {
    const char* name;
    // The length before any gzip encoding, from which the expected length is worked out.
    std::size_t sent;
    bool gzip;
};

TEST_F(IndexTest, A200ReturnsTheBodyThroughOneByteOverTheEnvelopeLimit) {
    const std::vector<BodyCase> cases = {
        {"a small body", 1000, false},           {"exactly 8 MiB", std::size_t{8} << 20, false},
        {"8 MiB and one byte", limit, false},    {"9 MB", 9'000'000, false},
        {"9 MB, gzip-encoded", 9'000'000, true}, {"an empty body", 0, false},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = pattern(c.sent);
        Reply reply = Reply::ok(body);
        if (c.gzip) reply.gzip();
        server.reply(reply);
        const update::IndexResult got = inst.index();
        EXPECT_FALSE(got.error) << got.error->message();
        // 1000 stays 1000, while 9,000,000 becomes 8,388,609. The gzip case expects the same cut,
        // so the limit counts decoded bytes and not those on the wire.
        const std::size_t expected = std::min(c.sent, limit);
        // Index reports no error for a body that it cut; the length is the only sign. Fatal on a
        // mismatch, because the comparison below relies on this size.
        ASSERT_EQ(got.bytes.size(), expected);
        // Compared as a plain bool, so that a mismatch does not print megabytes of text.
        EXPECT_TRUE(got.bytes == std::string_view(body).substr(0, expected));
    }
    // One request for each call. A repeated GET of the same address would pass the TearDown check
    // and shows only here.
    EXPECT_EQ(server.requestCount(), cases.size());
}

TEST_F(IndexTest, AnOverlongRecordFailsVerificationAsAnEnvelope) {
    const std::string record =
        testsupport::signedRelease({.files = testsupport::entriesOf(testsupport::sampleGame())});
    // A good record stands at the front and only spaces follow it, so what index returns still
    // starts with a validly signed release. The padding alone makes it fail.
    server.reply(Reply::ok(record + std::string(9'000'000, ' ')));
    const update::IndexResult got = inst.index();
    ASSERT_FALSE(got.error) << got.error->message();
    ASSERT_EQ(got.bytes.size(), limit);
    auto verified = update::verify(got.bytes, inst.key);
    ASSERT_FALSE(verified);
    // A good record with one stray line feed gets "invalid publisher signature" in the local
    // tests, so this text shows that another check turned the long one down.
    EXPECT_EQ(verified.error().message(), "invalid release envelope");
}

TEST_F(IndexTest, AGzipAnswerIsOfferedAndDecoded) {
    const std::string record =
        testsupport::signedRelease({.files = testsupport::entriesOf(testsupport::sampleGame())});
    server.reply(Reply::ok(record).gzip());
    const update::IndexResult got = inst.index();
    ASSERT_FALSE(got.error) << got.error->message();
    EXPECT_EQ(got.bytes, record);
    EXPECT_TRUE(update::verify(got.bytes, inst.key));
    // Fatal when it fails, since the next line reads the first request.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_NE(server.requests()[0].header("Accept-Encoding").find("gzip"), std::string::npos);
}

struct StatusCase {
    Reply reply;
    std::string expected;  // the error's whole text
};

TEST_F(IndexTest, AnyOtherStatusIsAnErrorOfItsStatusLine) {
    const std::vector<StatusCase> cases = {
        {Reply::status("HTTP/1.1 503 Service Unavailable", "busy"), "503 Service Unavailable"},
        {Reply::status("HTTP/1.1 404 Not Found", "gone"), "404 Not Found"},
        {Reply::status("HTTP/1.1 204 No Content"), "204 No Content"},
        {Reply::status("HTTP/1.1 304 Not Modified"), "304 Not Modified"},
        {Reply::status("HTTP/1.1 201 Created", "record"), "201 Created"},
        {Reply::redirect(301, "/windows/elsewhere.vk"), "301 Moved Permanently"},
        {Reply::redirect(302, server.url("/windows/elsewhere.vk")), "302 Found"},
        {Reply::redirect(307, "/windows/elsewhere.vk"), "307 Temporary Redirect"},
        {Reply::redirect(308, "/windows/elsewhere.vk"), "308 Permanent Redirect"},
    };
    // Should a redirect be followed, its target gets a record that would pass.
    server.handle([](const testsupport::ReceivedRequest&) { return Reply::ok("followed"); });
    // Each pass queues one reply and makes one call. The handler above matters only for a further
    // request, whose 200 would leave no error and so fail the first check.
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.expected);
        server.reply(c.reply);
        const update::IndexResult got = inst.index();
        ASSERT_TRUE(got.error);
        // The text is the status line without its protocol version: "HTTP/1.1 404 Not Found" gives
        // "404 Not Found". This holds for 201 and 204 too, so 200 is the only success among the
        // tested codes.
        EXPECT_EQ(got.error->message(), c.expected);
        // Bodies such as "busy" are dropped, so a caller can't take an error page for a record.
        EXPECT_TRUE(got.bytes.empty());
    }
    // The TearDown check sees that no request went anywhere but to the record.
    EXPECT_EQ(server.requestCount(), cases.size());
}

TEST_F(IndexTest, ABodyCutShortReturnsWhatCameWithTheError) {
    const std::string body = pattern(100'000);
    server.reply(Reply::ok(body).cutAfter(40'000));
    const update::IndexResult got = inst.index();
    ASSERT_TRUE(got.error);
    // How much arrives before the connection breaks is not fixed, so any length up to the cut will
    // do, but the bytes must be the start of the body.
    EXPECT_LE(got.bytes.size(), 40'000u);
    EXPECT_TRUE(got.bytes == std::string_view(body).substr(0, got.bytes.size()));
}

// The limit is the context's, 10 s unless a caller sets another; the cases run with a shorter one.
TEST_F(IndexTest, TheWholeExchangeIsBoundByTheRecordLimit) {
    EXPECT_EQ(inst.recordTimeout, std::chrono::seconds(10));
    inst.recordTimeout = std::chrono::seconds(1);

    const auto started = std::chrono::steady_clock::now();
    // 40 pieces, one every 100 ms: the body would need 4 s.
    server.reply(Reply::ok(pattern(2000)).trickle(50, std::chrono::milliseconds(100)));
    const update::IndexResult slowBody = inst.index();
    const auto bodyTook = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(slowBody.error);
    EXPECT_TRUE(platform::http::isTimeout(*slowBody.error)) << slowBody.error->message();
    EXPECT_LT(slowBody.bytes.size(), 2000u);
    // The lower bound leaves 100 ms of slack under the 1 s limit. The upper one stays below the 4
    // s that the full body needs, so only a call that was ended early can pass.
    EXPECT_GE(bodyTook, std::chrono::milliseconds(900));
    EXPECT_LT(bodyTook, std::chrono::milliseconds(3500));

    const auto again = std::chrono::steady_clock::now();
    server.reply(Reply::ok("late").delayed(std::chrono::seconds(4)));
    // Here the limit has to run while no header has come yet; above it ran between pieces of the
    // body. A limit on idle time alone would miss the first case, as a piece came every 100 ms.
    const update::IndexResult slowHeaders = inst.index();
    const auto headersTook = std::chrono::steady_clock::now() - again;
    ASSERT_TRUE(slowHeaders.error);
    EXPECT_TRUE(platform::http::isTimeout(*slowHeaders.error)) << slowHeaders.error->message();
    EXPECT_TRUE(slowHeaders.bytes.empty());
    EXPECT_GE(headersTook, std::chrono::milliseconds(900));
    EXPECT_LT(headersTook, std::chrono::milliseconds(3500));

    // The limit belonged to a copy: the installer's own client still waits 45 minutes.
    EXPECT_EQ(inst.client.timeout(), std::chrono::minutes(45));
}

// Needs no scripted server, so it stands outside the fixture. Only the presence of an error and
// the empty bytes are checked, not the wording.
TEST(IndexFailures, NothingIsSentWithoutAServerOrAnAddress) {
    const update::installer refused =
        installerFor("http://127.0.0.1:" + std::to_string(testsupport::closedPort()) + "/windows/");
    const update::IndexResult noServer = refused.index();
    ASSERT_TRUE(noServer.error);
    EXPECT_TRUE(noServer.bytes.empty());

    const update::IndexResult malformed = installerFor("not an address/").index();
    ASSERT_TRUE(malformed.error);
    EXPECT_TRUE(malformed.bytes.empty());
}

// ---- local ----

class LocalTest : public ::testing::Test {
protected:
    std::string root = testsupport::scratchFolder("sources");
    // Needs root, so it is declared after it. The fixture starts no server, and its tests call
    // only local.
    update::installer inst = installerFor("http://127.0.0.1:1/windows/", root);

    void put(const std::string& name, const std::string& bytes) {
        // Empties an existing file, so a loop can write the same slot again and again. A failed
        // ASSERT here leaves only this function; the calling test goes on, marked as failed.
        auto file = fs::open(fs::join(root, name), fs::Mode::writeCreateTruncate);
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_TRUE(file->write(bytes.data(), bytes.size()));
        ASSERT_TRUE(file->close());
    }
};

TEST_F(LocalTest, AMissingRecordIsTheNotFoundError) {
    for (char slot : {'a', 'b'}) {
        const update::LocalResult got = inst.local(slot);
        ASSERT_TRUE(got.error);
        EXPECT_TRUE(base::isNotFound(*got.error)) << got.error->message();
        EXPECT_TRUE(got.bytes.empty());
        EXPECT_FALSE(got.verified);
    }
}

TEST_F(LocalTest, AnUnreadableRecordIsAnotherError) {
    // A folder with the record's name exists but can't be read as a file. Unlike a permission bit,
    // this also holds when the tests run as root.
    ASSERT_TRUE(fs::createFolders(fs::join(root, "a.vk")));
    const update::LocalResult got = inst.local('a');
    ASSERT_TRUE(got.error);
    EXPECT_FALSE(base::isNotFound(*got.error)) << got.error->message();
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_FALSE(got.verified);
}

TEST_F(LocalTest, AFailingRecordGivesItsBytesAndTheVerificationError) {
    const std::string good =
        testsupport::signedRelease({.files = testsupport::entriesOf(testsupport::sampleGame())});
    struct Case {
        std::string bytes;
        std::string error;
    };
    // The cases fail at different checks, which the texts tell apart: the envelope, the signature,
    // and the release inside, here with build 0. An empty file is a bad envelope and not a missing
    // record.
    const std::vector<Case> cases = {
        {good + "\n", "invalid publisher signature"},
        {"no line feed at all", "invalid release envelope"},
        {std::string(), "invalid release envelope"},
        {testsupport::signedRelease({.files = testsupport::entriesOf(testsupport::sampleGame()), .build = 0}),
         "invalid Windows release"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        put("b.vk", c.bytes);
        const update::LocalResult got = inst.local('b');
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->message(), c.error);
        // The bytes come back even though they failed, unlike for a record that could not be read.
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_FALSE(got.verified);
    }
}

TEST_F(LocalTest, AGoodRecordGivesItsBytesAndRelease) {
    // The two slots differ in both files and build number, so reading the wrong one would show.
    const testsupport::BodyFields a{.files = testsupport::entriesOf(testsupport::sampleGame()), .build = 3};
    const testsupport::BodyFields b{.files = {testsupport::entryOf("VOR KALIMET.EXE", "exe")}, .build = 4};
    put("a.vk", testsupport::signedRelease(a));
    put("b.vk", testsupport::signedRelease(b));
    for (const auto& [slot, fields] : {std::pair{'a', a}, std::pair{'b', b}}) {
        SCOPED_TRACE(slot);
        const update::LocalResult got = inst.local(slot);
        ASSERT_FALSE(got.error) << got.error->message();
        // Slot 'a' is the file "a.vk". Comparing with the file itself avoids signing a second time
        // and relying on equal output.
        EXPECT_EQ(got.bytes, *fs::readFile(fs::join(root, std::string(1, slot) + ".vk")));
        ASSERT_TRUE(got.verified);
        const update::release expected = testsupport::releaseOf(fields);
        EXPECT_EQ(got.verified->Build, expected.Build);
        // Fatal on a mismatch, as the loop indexes both lists by the expected length.
        ASSERT_EQ(got.verified->Files.size(), expected.Files.size());
        for (std::size_t i = 0; i < expected.Files.size(); ++i) {
            EXPECT_EQ(got.verified->Files[i].Path, expected.Files[i].Path);
            EXPECT_EQ(got.verified->Files[i].SHA256, expected.Files[i].SHA256);
            EXPECT_EQ(got.verified->Files[i].Size, expected.Files[i].Size);
        }
    }
}

}  // namespace
