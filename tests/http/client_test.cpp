// The HTTP client against the scripted server: time limits, the stall rule and the head bound,
// redirects, gzip, faulty bodies, status lines and the request as it reaches the server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/http.h"
#include "tests/support/memory.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Client;
using platform::http::Response;
using testsupport::Reply;
using testsupport::ScriptedServer;

using Clock = std::chrono::steady_clock;

// Goes through newRequest, so the address is checked as in real use, and then sets the headers.
// Without an Accept-Encoding among them the client offers gzip itself and decodes the answer;
// tests that need the raw bytes pass "identity".
platform::http::Request get(const std::string& url, std::vector<platform::http::Header> headers = {}) {
    auto request = platform::http::newRequest("GET", url);
    EXPECT_TRUE(request.has_value()) << url;
    request->headers = std::move(headers);
    return *request;
}

// Drains the response up to 16 MiB and expects no error, so tests about broken bodies call
// readLimited themselves. Some tests call it just to finish a response and ignore the result.
std::string body(Response& response) {
    auto read = platform::http::readLimited(response, 1 << 24);
    EXPECT_FALSE(read.error.has_value()) << read.error->message();
    return read.bytes;
}

// Numbered lines make each stretch of the text different, so a lost, repeated or swapped piece
// shows in a comparison. The loop overshoots by up to a line and resize trims it: for 30 bytes it
// writes two lines of 26 and cuts 52 down to 30.
std::string sample(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " of the sample text\n";
    s.resize(size);
    return s;
}

// googletest builds a new fixture for each test, so queued replies, recorded requests and open
// connections do not carry over. The client is declared after the server and is therefore
// destroyed first, while the server still exists.
class ClientTest : public ::testing::Test {
protected:
    ScriptedServer server;
    Client client;
};

// --- The overall time limit ---

struct SlowBody {
    // Becomes the last part of the test's name, so it has to be unique within the suite and made
    // of letters, digits or underscores.
    const char* name;
    Reply reply;
};

class SlowBodyTest : public ClientTest, public ::testing::WithParamInterface<SlowBody> {};

// The headers arrive at once, so send succeeds and the time runs out while the body is read. The
// limit therefore covers both steps, and the failure shows up in the read's error next to the
// bytes that did arrive. The client's stall window stays at a minute, too long to end the read
// first.
TEST_P(SlowBodyTest, FailsWithTheTimeoutAtTheLimitAndKeepsTheBytesReadSoFar) {
    const std::string content = GetParam().reply.body;
    server.reply(GetParam().reply);
    Client limited = client.withTimeout(2s);
    auto start = Clock::now();
    auto response = limited.send(get(server.url("/slow")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status(), 200);

    // 1 MiB is far more than either body, so the read cannot end by reaching its own limit.
    auto read = platform::http::readLimited(*response, 1 << 20);
    auto elapsed = Clock::now() - start;
    ASSERT_TRUE(read.error.has_value());
    EXPECT_TRUE(platform::http::isTimeout(*read.error)) << read.error->message();
    // rfind with position 0 looks for the text at the very start only, so this is a starts-with
    // test: the error must name the method and the address.
    EXPECT_EQ(read.error->message().rfind("Get \"" + server.url("/slow") + "\": ", 0), 0u)
        << read.error->message();
    EXPECT_FALSE(read.bytes.empty());
    EXPECT_LT(read.bytes.size(), content.size());
    EXPECT_EQ(content.substr(0, read.bytes.size()), read.bytes);
    // The limit, not a per-read or idle time-out: neither much before it nor long after it.
    EXPECT_GE(elapsed, 1800ms);
    // The trickled body would need 200 bytes times 100 ms, that is 20 s, to arrive whole, so
    // staying below that shows the read was broken off.
    EXPECT_LT(elapsed, 20s);
}

// The two bodies tell the overall limit from an idle time-out. The trickle delivers a byte every
// 100 ms and is not idle for long, yet must still fail; the other goes silent after 300 of its
// 1000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SlowBodyTest,
    ::testing::Values(SlowBody{"Trickle", Reply::ok(std::string(200, 't')).trickle(1, 100ms)},
                      SlowBody{"StallAfterSomeBytes", Reply::ok(std::string(1000, 's')).stallAfter(300)}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing arrives within the limit, not even a status line, so the error comes from send and there
// is no response to read from.
TEST_F(ClientTest, SlowHeadersFailTheSendWithTheTimeout) {
    server.reply(Reply::ok("late").delayed(10s));
    auto response = client.withTimeout(1s).send(get(server.url("/late")));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(platform::http::isTimeout(response.error())) << response.error().message();
}

// --- Answers that would hold the client for ever: each ends at its bound, memory flat ---

enum class Ends { timeout, stall, headBound };

// Each row sets one bound short and leaves the others out of reach, so the way the request ends
// shows which rule acted: a 2 s window comes with a 45 minute limit, and a 3 s limit with a 60 s
// window.
struct Hostile {
    const char* name;
    Reply reply;
    std::chrono::seconds limit;        // the client's overall limit
    std::chrono::seconds stallWindow;  // and its stall window
    bool inBody;                       // the failure comes from reading the body, not from the send
    Ends ends;                         // what ends it
    // googletest finds this through argument-dependent lookup and prints the name; without it a
    // failing row would be shown as a dump of the object's bytes.
    friend void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }
};

class HostileAnswerTest : public ClientTest, public ::testing::WithParamInterface<Hostile> {};

// One body serves failures from send and from reading: whichever step fails leaves its error in
// the same variable. The checks then cover which bound acted, how long it took, that the partial
// body is right, and that connection and memory are released.
TEST_P(HostileAnswerTest, EndsAtItsBoundWithMemoryFlatAndTheConnectionGone) {
    const Hostile& h = GetParam();
    const std::string url = server.url("/hostile");
    server.reply(h.reply);
    Client bounded(platform::http::ClientOptions{.timeout = h.limit, .stallWindow = h.stallWindow});
    testsupport::MemoryWatch memory;
    const auto start = Clock::now();

    // Both live outside the inner block because the response is destroyed at its closing brace. It
    // has to be gone before the test waits for the server to see no connection.
    std::optional<base::Error> error;
    std::string bytes;
    {
        auto response = bounded.send(get(url, {{"Accept-Encoding", "identity"}}));
        if (!response) {
            error = response.error();
        } else {
            auto read = platform::http::readLimited(*response, 1 << 20);
            error = read.error;
            bytes = read.bytes;
        }
        // Tells a failure in send from one in the body. It stands inside the block because it
        // needs the response, and a mismatch leaves the test here.
        ASSERT_EQ(response.has_value(), h.inBody) << (error ? error->message() : "no error");
    }
    const auto took = Clock::now() - start;
    ASSERT_TRUE(error.has_value()) << "the answer was taken as complete";

    // For a head that grows too large the limit is no trigger, just the latest moment by which the
    // size check must have acted.
    const std::chrono::nanoseconds bound = h.ends == Ends::stall ? h.stallWindow : h.limit;
    const std::string prefix = "Get \"" + url + "\": ";
    switch (h.ends) {
        case Ends::timeout:
            EXPECT_TRUE(platform::http::isTimeout(*error)) << error->message();
            break;
        case Ends::stall:
            EXPECT_TRUE(platform::http::isStall(*error)) << error->message();
            // The message is built from the window the client was given, so with 2 s it must end
            // in "less than 1024 bytes in 2 s".
            EXPECT_EQ(error->message(), prefix + "download stalled: less than 1024 bytes in " +
                                            std::to_string(h.stallWindow.count()) + " s");
            break;
        case Ends::headBound:
            EXPECT_EQ(error->message(), prefix + "response head larger than 64 KiB");
            break;
    }
    EXPECT_EQ(error->message().rfind(prefix, 0), 0u) << error->message();
    // A head that is too large is refused as soon as the size is reached, which may be long before
    // the limit, so no minimum time applies. The time-based bounds must not fire early, apart from
    // 200 ms of tolerance.
    if (h.ends != Ends::headBound) {
        EXPECT_GE(took, bound - 200ms);
    }
    EXPECT_LT(took, bound + 2s);
    if (h.inBody) {
        // Whatever arrived before the failure must be an unchanged beginning of the body; the
        // length itself depends on timing and is not checked.
        EXPECT_EQ(bytes, h.reply.body.substr(0, bytes.size()));
    }

    // The client has let go of the server, so nothing reads on behind the failure: the memory
    // stays where it was at the end (an endless head read on would add megabytes a second).
    EXPECT_TRUE(server.waitUntilNoConnection(5s)) << "the client still holds the connection";
    // The baseline is taken once the connection is gone. After two more seconds at most 4 MiB may
    // have been added, and the growth since before the send must stay below 32 MiB.
    const std::int64_t atTheEnd = memory.growth();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(memory.growth(), atTheEnd + (4 << 20));
    EXPECT_LT(memory.growth(), std::int64_t{32} << 20);
}

// The rates decide which rule can act. One byte every 20 ms makes about 150 bytes in 3 s, far from
// 64 KiB, so the time limit ends it. One byte every 100 ms or 50 ms makes about 20 or 40 bytes in
// a 2 s window, well below 1024, so the stall rule does.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswerTest,
    ::testing::Values(
        Hostile{"HeadNeverEnds", Reply::ok("x").withEndlessHead(), 3s, 60s, false, Ends::headBound},
        Hostile{"HeadTrickledAByteAtATime", Reply::ok("x").withEndlessHead().trickleHead(1, 20ms), 3s, 60s,
                false, Ends::timeout},
        Hostile{"HeadNeverStarts", Reply::ok("x").delayed(60s), 45min, 2s, false, Ends::stall},
        Hostile{"HeadTrickledBelowTheStallRate", Reply::ok("x").withEndlessHead().trickleHead(1, 100ms),
                45min, 2s, false, Ends::stall},
        Hostile{"BodyStalls", Reply::ok(std::string(5000, 's')).stallAfter(2000), 45min, 2s, true,
                Ends::stall},
        Hostile{"BodyTrickledBelowTheStallRate", Reply::ok(std::string(2000, 't')).trickle(1, 50ms), 45min,
                2s, true, Ends::stall}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, AHeadUpToTheBoundIsTakenAndOneBeyondItRefused) {
    // A field with a three-digit number takes 11 characters of name, 90 of value and 4 for the
    // colon, space and line end, 105 in all. That puts 600 fields near 62,900 bytes and 700 near
    // 73,400, on either side of 65,536.
    auto withHead = [](std::size_t fields) {
        Reply reply = Reply::ok("body");
        for (std::size_t i = 0; i < fields; ++i)
            reply.withHeader("X-Field-" + std::to_string(i), std::string(90, 'v'));
        return reply;
    };
    // About 100 bytes a field: 600 fields stay below 64 KiB, 700 go beyond it.
    server.reply(withHead(600));
    // Replies are handed out in the order they were queued, so the first request gets the smaller
    // head and the second the larger one.
    server.reply(withHead(700));
    auto below = client.send(get(server.url("/below")));
    ASSERT_TRUE(below.has_value()) << below.error().message();
    // The last field is looked up because a head cut off quietly at some size would lose this one
    // first.
    EXPECT_EQ(below->header("X-Field-599"), std::string(90, 'v'));
    EXPECT_EQ(body(*below), "body");
    below->close();
    auto beyond = client.send(get(server.url("/beyond")));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message(),
              "Get \"" + server.url("/beyond") + "\": response head larger than 64 KiB");
}

TEST_F(ClientTest, SlowButSteadyBodyIsNoStall) {
    // 100 bytes every 20 ms, for about five seconds: far above the rule's 1024 bytes in 2 s, with
    // room for a loaded machine to stretch the pauses, and longer than two windows.
    const std::string content = sample(25000);
    server.reply(Reply::ok(content).trickle(100, 20ms));
    // Just the window is set, so the overall limit keeps its default and cannot end the read. At
    // 100 bytes every 20 ms a 2 s window sees about 10,000 bytes, nearly ten times what the rule
    // asks for.
    Client bounded(platform::http::ClientOptions{.stallWindow = 2s});
    auto response = bounded.send(get(server.url("/steady")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(body(*response), content);
}

// withTimeout has to carry over the options it does not change, whether the window is the default
// or was set by the caller.
TEST_F(ClientTest, TheStallWindowIsAMinuteAndCopiesKeepIt) {
    EXPECT_EQ(client.stallWindow(), std::chrono::minutes(1));
    EXPECT_EQ(client.withTimeout(10s).stallWindow(), std::chrono::minutes(1));
    Client shorter(platform::http::ClientOptions{.stallWindow = 5s});
    EXPECT_EQ(shorter.withTimeout(10s).stallWindow(), 5s);
}

TEST_F(ClientTest, WithTimeoutChangesOnlyTheCopy) {
    Client shorter = client.withTimeout(10s);
    EXPECT_EQ(shorter.timeout(), 10s);
    EXPECT_EQ(client.timeout(), std::chrono::minutes(45));
    // The copy shares the transport: the second request goes over the first one's connection.
    server.reply(Reply::ok("one"));
    server.reply(Reply::ok("two"));
    auto first = client.send(get(server.url("/1")));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(body(*first), "one");
    // The first response is read to its end and closed before the second request, since an
    // HTTP/1.1 connection can take the next request only once the previous answer is finished.
    first->close();
    auto second = shorter.send(get(server.url("/2")));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(body(*second), "two");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection, seen[1].connection);
}

// --- Redirects, cookies, request headers ---

TEST_F(ClientTest, RedirectComesBackUnfollowedWithItsBodyReadable) {
    // The second reply is bait: a client that followed the redirect would fetch it, and the
    // request count at the end would be 2 instead of 1.
    server.reply(Reply::redirect(302, server.url("/elsewhere"), "it moved"));
    server.reply(Reply::ok("the redirect was followed"));
    auto response = client.send(get(server.url("/current.vk")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status(), 302);
    EXPECT_EQ(response->statusLine(), "302 Found");
    EXPECT_EQ(response->header("location"), server.url("/elsewhere"));
    EXPECT_EQ(body(*response), "it moved");
    response->close();
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ClientTest, RequestHeadersArriveAsGivenAndNoCookieIsKept) {
    // The cookie's path covers the whole host, so a client that stored cookies would send this one
    // with the request for /b.
    server.reply(Reply::ok("first").withHeader("Set-Cookie", "session=abc; Path=/"));
    server.reply(Reply::ok("second"));
    auto first =
        client.send(get(server.url("/a?x=1"), {{"Cache-Control", "no-cache"}, {"X-Odd-Case", "V a l"}}));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    body(*first);
    first->close();
    auto second = client.send(get(server.url("/b")));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    body(*second);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a?x=1");
    EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(seen[0].header("X-Odd-Case"), "V a l");
    EXPECT_FALSE(seen[1].hasHeader("Cookie"));
    // Headers belong to the request they were given with; the client must not repeat them on the
    // next one over the same transport.
    EXPECT_FALSE(seen[1].hasHeader("Cache-Control"));
}

// Of two fields whose names differ only in case, the one sent first wins. A missing field reads as
// an empty string, so this lookup cannot tell it from a field with an empty value.
TEST_F(ClientTest, HeaderLookupIgnoresCaseAndGivesTheFirstValue) {
    server.reply(
        Reply::ok("x").withHeader("X-Dup", "one").withHeader("x-dup", "two").withHeader("ETag", "\"e\""));
    auto response = client.send(get(server.url("/")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->header("X-DUP"), "one");
    EXPECT_EQ(response->header("etag"), "\"e\"");
    EXPECT_EQ(response->header("X-Absent"), "");
}

// --- gzip ---

TEST_F(ClientTest, GzipIsOfferedAndDecoded) {
    const std::string content = sample(50000);
    // The handler compresses only if the request offers gzip, as a real server would. Equal
    // content alone would also pass without compression, which is why the offered header is
    // checked at the end.
    server.handle([&](const testsupport::ReceivedRequest& r) {
        Reply reply = Reply::ok(content);
        if (r.header("Accept-Encoding").find("gzip") != std::string::npos) reply.gzip();
        return reply;
    });
    auto response = client.send(get(server.url("/current.vk")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(body(*response), content);
    EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");
}

// A caller that sets Accept-Encoding itself takes over the decoding: the body stays compressed and
// Content-Encoding stays readable, even though the server ignored the "identity" it was asked for.
TEST_F(ClientTest, OwnAcceptEncodingGetsTheBodyAsSent) {
    const std::string content = sample(5000);
    const std::string encoded = testsupport::gzipBytes(content);
    server.reply(Reply::ok(content).gzip());  // a server that compresses anyway
    auto response = client.send(get(server.url("/objects/x"), {{"Accept-Encoding", "identity"}}));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->header("Content-Encoding"), "gzip");
    EXPECT_EQ(body(*response), encoded);
    EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "identity");
}

TEST_F(ClientTest, GzipBodyCutShortIsAnError) {
    const std::string encoded = testsupport::gzipBytes(sample(50000));
    // The cut is measured in compressed bytes, so half of the encoded size lands inside the gzip
    // stream. What was decoded up to there must not pass for a complete body.
    server.reply(Reply::ok(sample(50000)).gzip().cutAfter(encoded.size() / 2));
    auto response = client.send(get(server.url("/current.vk")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    auto read = platform::http::readLimited(*response, 1 << 20);
    ASSERT_TRUE(read.error.has_value()) << read.bytes.size() << " bytes read without an error";
    EXPECT_FALSE(platform::http::isTimeout(*read.error));
}

// --- Bodies that do not match their length ---

TEST_F(ClientTest, BodyCutShortIsAnErrorWithTheBytesReadSoFar) {
    // Ten bytes are promised and four are sent. The read allows 100, so it meets the early end of
    // the connection rather than its own limit, and must return "0123" together with the error.
    server.reply(Reply::ok("0123456789").cutAfter(4));
    auto response = client.send(get(server.url("/objects/x"), {{"Accept-Encoding", "identity"}}));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    auto read = platform::http::readLimited(*response, 100);
    ASSERT_TRUE(read.error.has_value()) << "a short body read as a success";
    EXPECT_FALSE(platform::http::isTimeout(*read.error));
    EXPECT_EQ(read.error->message().rfind("Get \"" + server.url("/objects/x") + "\": ", 0), 0u)
        << read.error->message();
    EXPECT_EQ(read.bytes, "0123");
}

#ifndef _WIN32
// Wine's WinHTTP ends a chunked body cut mid-chunk as if it were complete; the engine's own size
// and digest checks catch that there, so only the libcurl back end shows the error.
TEST_F(ClientTest, ChunkedBodyCutMidChunkIsAnError) {
    // The reply body is the chunked framing itself. The first chunk is whole, the second announces
    // 5 bytes and brings 3, and the closing zero-size chunk is absent. The decoded bytes are
    // therefore "hello" and "wor", without the size lines.
    server.reply(
        Reply::ok("5\r\nhello\r\n5\r\nwor").withHeader("Transfer-Encoding", "chunked").withoutLength());
    auto response = client.send(get(server.url("/objects/x"), {{"Accept-Encoding", "identity"}}));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    auto read = platform::http::readLimited(*response, 100);
    ASSERT_TRUE(read.error.has_value()) << "a cut chunked body read as a success";
    EXPECT_EQ(read.bytes, "hellowor");
}
#endif

TEST_F(ClientTest, BytesBeyondTheContentLengthAreNotPartOfTheBody) {
    server.reply(Reply::ok("0123456789").thenExtra("X"));
    server.reply(Reply::ok("next"));
    auto response = client.send(get(server.url("/objects/x"), {{"Accept-Encoding", "identity"}}));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(body(*response), "0123456789");
    response->close();
    // And the stray byte does not spoil the next response.
    auto next = client.send(get(server.url("/next")));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    // If the stray "X" were left on a reused connection, it would stand in front of the next
    // status line and this check would fail.
    EXPECT_EQ(next->statusLine(), "200 OK");
    EXPECT_EQ(body(*next), "next");
}

// With neither a length nor chunks, the closing of the connection is the one sign of the end, so
// here it means success, while after a promised length it is an error.
TEST_F(ClientTest, BodyWithoutLengthEndsWithTheConnection) {
    server.reply(Reply::ok("until the end").withoutLength());
    auto response = client.send(get(server.url("/")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(body(*response), "until the end");
}

// Reaching the limit is reported like a normal end, so a caller that has to notice an oversized
// body must look at the number of bytes. 4097 is one more than 4096, so a limit rounded down to
// whole 4 KiB blocks would show.
TEST_F(ClientTest, ReadLimitedStopsAtTheLimitWithoutAnError) {
    const std::string content = sample(9000);
    server.reply(Reply::ok(content));
    auto response = client.send(get(server.url("/")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    auto read = platform::http::readLimited(*response, 4097);
    EXPECT_FALSE(read.error.has_value());
    EXPECT_EQ(read.bytes, content.substr(0, 4097));
}

TEST_F(ClientTest, LargeBodyArrivesWhole) {
    std::string content = sample(9 * 1000 * 1000);
    server.reply(Reply::ok(content));
    auto response = client.send(get(server.url("/big"), {{"Accept-Encoding", "identity"}}));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    auto read = platform::http::readLimited(*response, 1 << 25);
    EXPECT_FALSE(read.error.has_value());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 9 million bytes on
    // a failure; the size is enough to see what went wrong.
    EXPECT_TRUE(read.bytes == content) << read.bytes.size() << " bytes";
}

// --- Status lines ---

struct StatusCase {
    const char* sent;
    int status;
    const char* line;
};

class StatusLineTest : public ClientTest, public ::testing::WithParamInterface<StatusCase> {};

// statusLine holds the code and the reason without the protocol version. Only the head is looked
// at here, so the body sent along does not matter, not even in the 204 row.
TEST_P(StatusLineTest, ReadsCodeAndReasonWithTheStandardPhraseWhereNoneWasSent) {
    server.reply(Reply::status(GetParam().sent, "body"));
    auto response = client.send(get(server.url("/current.vk")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status(), GetParam().status);
    EXPECT_EQ(response->statusLine(), GetParam().line);
}

// The first three rows send an empty reason and expect the standard phrase for the code. "404
// Nothing Here" differs from the standard "Not Found" and shows that a reason which was sent is
// kept.
INSTANTIATE_TEST_SUITE_P(Lines, StatusLineTest,
                         ::testing::Values(StatusCase{"HTTP/1.1 200 ", 200, "200 OK"},
                                           StatusCase{"HTTP/1.1 503 ", 503, "503 Service Unavailable"},
                                           StatusCase{"HTTP/1.1 410 ", 410, "410 Gone"},
                                           StatusCase{"HTTP/1.1 404 Nothing Here", 404, "404 Nothing Here"},
                                           StatusCase{"HTTP/1.1 204 No Content", 204, "204 No Content"},
                                           StatusCase{"HTTP/1.0 206 Partial Content", 206,
                                                      "206 Partial Content"}));

// --- Failures to connect and malformed addresses ---

TEST_F(ClientTest, ConnectionRefusedFailsAtOnce) {
    const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::closedPort()) + "/current.vk";
    auto start = Clock::now();
    auto response = client.send(get(url));
    ASSERT_FALSE(response.has_value());
    // A refused connection is a failure of its own kind; a caller that treats time-outs
    // differently must not mistake it for one.
    EXPECT_FALSE(platform::http::isTimeout(response.error()));
    EXPECT_EQ(response.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << response.error().message();
    // Well inside the 45-minute limit: refusal is not waited out.
    EXPECT_LT(Clock::now() - start, 60s);
}

// The scheme is matched without regard to case and a bracketed IPv6 host is accepted. Refused are
// other schemes, a missing host, an empty port, a port above 65535 such as 99999, and spaces in
// the host or the path.
TEST(NewRequest, AcceptsOnlyAbsoluteHttpAndHttpsAddresses) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://example.invalid/windows/current.vk", true},
        {"http://127.0.0.1:47180/windows/objects/ab", true},
        {"HTTPS://[::1]:8443/x", true},
        {"http://localhost", true},
        {"ftp://example.invalid/x", false},
        {"/windows/current.vk", false},
        {"https:///x", false},
        {"https://host:99999/", false},
        {"https://host:/", false},
        {"https://ho st/", false},
        {"https://host/a b", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto request = platform::http::newRequest("GET", c.url);
        EXPECT_EQ(request.has_value(), c.ok) << c.url;
        if (request) {
            // An accepted address is stored exactly as given, so even the upper-case "HTTPS" stays
            // as written.
            EXPECT_EQ(request->url, c.url);
            EXPECT_EQ(request->method, "GET");
            EXPECT_TRUE(request->headers.empty());
        }
    }
}

// A space separates the parts of an HTTP request line, so a method containing one would be read as
// a method followed by a target.
TEST(NewRequest, RefusesAMalformedMethod) {
    EXPECT_FALSE(platform::http::newRequest("GE T", "http://localhost/").has_value());
    EXPECT_TRUE(platform::http::newRequest("HEAD", "http://localhost/").has_value());
}

}  // namespace
