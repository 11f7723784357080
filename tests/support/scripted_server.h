#pragma once
// A scripted HTTP/1.1 server for the answers that no static server gives: exact status lines,
// wrong headers, bodies cut short or one byte too long, slow trickles and stalls, redirects and
// gzip. It listens on 127.0.0.1 (an ephemeral port), runs on threads inside the test program
// (POSIX sockets on Linux, Winsock under Wine), records every request it receives, and stops by
// itself: the destructor closes every connection and joins, and after its life (5 minutes by
// default) it closes everything on its own.
//
// Each request takes the next queued reply; when the queue is empty the handler answers; without
// a handler the answer is "404 Not Found". Replies that end cleanly keep the connection alive, so
// a client's connection reuse shows in ReceivedRequest::connection; a reply with a fault (cut,
// extra bytes, stall, no length) closes the connection after it and says so with
// "Connection: close" (unless its headers carry their own Connection).
//
//   testsupport::ScriptedServer server;
//   server.reply(testsupport::Reply::ok("hello").withHeader("ETag", "\"1\""));
//   server.reply(testsupport::Reply::ok(std::string(100, 'x')).cutAfter(40));
//   server.handle([&](const testsupport::ReceivedRequest& r) { return testsupport::rangeReply(r, object); });
//   ... GET server.url("/objects/abc") ...
//   EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=40-");
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct ReceivedRequest {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    int connection = 0;  // which accepted connection carried it: 0, 1, 2, ... in order of accept

    // The first value of a header (name compared without regard to case); empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// One scripted answer. The fields are sent exactly as they stand; the builder methods chain.
struct Reply {
    std::string statusLine = "HTTP/1.1 200 OK";  // without the CRLF
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Adds "Content-Length: <body size>" unless the headers already carry a Content-Length.
    bool autoLength = true;
    // Send only this many bytes of the body, then close (a body cut short).
    std::optional<std::size_t> cut;
    // Bytes sent after the body, then close (for instance one byte more than Content-Length).
    std::string extra;
    // Send the body in pieces of `trickleBytes` with `trickleInterval` between them.
    std::size_t trickleBytes = 0;
    std::chrono::milliseconds trickleInterval{0};
    // After this many body bytes send nothing more and hold the connection open until the client
    // goes away or the server stops.
    std::optional<std::size_t> stall;
    // Wait this long before sending the status line (slow headers).
    std::chrono::milliseconds delay{0};
    // Close the connection after this reply even when it ended cleanly.
    bool closeAfter = false;
    // After the scripted header fields, send header fields for ever instead of the head's end,
    // until the client goes away or the server stops.
    bool endlessHead = false;
    // Send the head in pieces of `headTrickleBytes` with `headTrickleInterval` between them.
    std::size_t headTrickleBytes = 0;
    std::chrono::milliseconds headTrickleInterval{0};

    // "HTTP/1.1 200 OK" with the body.
    static Reply ok(std::string body);
    // Any status line, sent exactly ("HTTP/1.1 503 Service Unavailable", "HTTP/1.1 200").
    static Reply status(std::string statusLine, std::string body = {});
    // A redirect with its Location, for instance redirect(302, "/elsewhere").
    static Reply redirect(int code, std::string location, std::string body = "moved");

    Reply& withHeader(std::string name, std::string value);
    // The body gzip-encoded, with "Content-Encoding: gzip" (and the encoded length).
    Reply& gzip();
    Reply& cutAfter(std::size_t bytes);
    Reply& thenExtra(std::string bytes);
    Reply& trickle(std::size_t bytes, std::chrono::milliseconds interval);
    Reply& stallAfter(std::size_t bytes);
    Reply& delayed(std::chrono::milliseconds wait);
    // No Content-Length: the body ends when the server closes the connection.
    Reply& withoutLength();
    Reply& withEndlessHead();
    Reply& trickleHead(std::size_t bytes, std::chrono::milliseconds interval);
};

class ScriptedServer {
public:
    explicit ScriptedServer(std::chrono::seconds life = std::chrono::minutes(5));
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>" followed by the target.
    std::string url(std::string_view target = "/") const;

    // Queues the answer to the next request that finds no earlier queued reply.
    void reply(Reply reply);
    // Answers every request that finds the queue empty (called on the server's threads).
    void handle(std::function<Reply(const ReceivedRequest&)> handler);

    // Every request received so far, in order of arrival.
    std::vector<ReceivedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits up to `wait` until at least `count` requests have arrived; false when they did not.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds wait) const;
    // Waits up to `wait` until no client connection is open any more (every client went away);
    // false when one still is.
    bool waitUntilNoConnection(std::chrono::milliseconds wait) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A port of 127.0.0.1 that nobody listens on: bound by the system's choice, then closed.
int closedPort();

// The gzip encoding of the bytes (zlib).
std::string gzipBytes(std::string_view bytes);

// The answer of a server that honours "Range: bytes=N-" and "bytes=N-M" for `content`: 206 with
// the matching "Content-Range" for a range that starts inside the content (its end held to the
// content's), 416 past its end, 200 with all of it otherwise.
Reply rangeReply(const ReceivedRequest& request, const std::string& content);

}  // namespace testsupport
