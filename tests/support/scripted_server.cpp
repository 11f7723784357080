/*
 * Runs an HTTP server on the loopback interface that gives tests the replies they scripted, faulty
 * ones included. One thread accepts connections and starts a thread for each; that thread reads a
 * request, records it, picks a reply and sends it, until the client leaves or a reply ends the
 * connection. The scripted replies, the recorded requests and the set of open sockets are shared
 * under one mutex, and one condition variable announces changes to them. Socket waits are cut into
 * short slices, so that a stop or the end of the server's life is noticed soon.
 */
#include "tests/support/scripted_server.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket noSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
void shutdownSocket(Socket s) { shutdown(s, SD_BOTH); }
constexpr int sendFlags = 0;
void setNonBlocking(Socket s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
// Reads the error of the last socket call, so it must be asked directly after the call that
// failed.
bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
// The static local runs WSAStartup once, on the first call, even when several threads create
// servers together.
void startSockets() { static Winsock winsock; }
#else
using Socket = int;
constexpr Socket noSocket = -1;
void closeSocket(Socket s) { ::close(s); }
void shutdownSocket(Socket s) { shutdown(s, SHUT_RDWR); }
// Without this flag, a send to a client that has already closed raises SIGPIPE, which ends the
// test process by default.
constexpr int sendFlags = MSG_NOSIGNAL;
void setNonBlocking(Socket s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
// An interrupted call counts as "not now" too, so callers try again instead of dropping the
// connection.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
void startSockets() {}
#endif

using Clock = std::chrono::steady_clock;
// The longest single wait on a socket before the caller looks again whether the server is over.
constexpr auto slice = std::chrono::milliseconds(50);

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 127 may have;
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Also drops a carriage return at the end, but not at the start.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
Socket listenLoopback(int& port) {
    startSockets();
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == noSocket) throw std::runtime_error("scripted server: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname below reads back which one it gave.
    address.sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 64) != 0) {
        closeSocket(s);
        throw std::runtime_error("scripted server: bind or listen failed");
    }
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return s;
}

// True when the socket has something to read (or is closed), or room for more bytes when
// `forWriting`, within `wait`.
bool ready(Socket s, std::chrono::milliseconds wait, bool forWriting = false) {
#ifdef _WIN32
    // Winsock's fd_set is a list of handles, not a bit set: any socket value fits.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    // select wants seconds and microseconds apart: 50 ms becomes 0 s and 50000 us.
    tv.tv_sec = static_cast<long>(wait.count() / 1000);
    tv.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    return select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr, &tv) > 0;
#else
    // An error or hang-up also makes poll return a positive count, so a dead socket counts as
    // ready and the next recv or send reports its state.
    pollfd entry{s, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    return poll(&entry, 1, static_cast<int>(wait.count())) > 0;
#endif
}

bool readable(Socket s, std::chrono::milliseconds wait) { return ready(s, wait); }
bool writable(Socket s, std::chrono::milliseconds wait) { return ready(s, wait, true); }

// Needs a head with at least one line end, which readRequest leaves in. The target is what lies
// between the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6, which gives "/a". A
// request line with fewer than two spaces is refused.
bool parseHead(const std::string& head, ReceivedRequest& request) {
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line(head.data(), lineEnd);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string_view field(head.data() + pos, end - pos);
        pos = end + 2;
        if (field.empty()) break;
        std::size_t colon = field.find(':');
        // A line without a colon is skipped; it does not make the request fail.
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(field.substr(0, colon)), trim(field.substr(colon + 1)));
    }
    return true;
}

bool hasField(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalNoCase(h.first, name); });
}

}  // namespace

// --- ReceivedRequest and Reply ---

std::string ReceivedRequest::header(std::string_view name) const {
    // The first field of that name wins. An absent field and an empty one both give an empty text;
    // hasHeader tells them apart.
    for (const auto& [key, value] : headers) {
        if (equalNoCase(key, name)) return value;
    }
    return {};
}

bool ReceivedRequest::hasHeader(std::string_view name) const { return hasField(headers, name); }

Reply Reply::ok(std::string body) { return status("HTTP/1.1 200 OK", std::move(body)); }

Reply Reply::status(std::string statusLine, std::string body) {
    Reply r;
    r.statusLine = std::move(statusLine);
    r.body = std::move(body);
    return r;
}

Reply Reply::redirect(int code, std::string location, std::string body) {
    static const char* const names[] = {
        "Multiple Choices",   "Moved Permanently", "Found", "See Other", "Not Modified", "Use Proxy", "",
        "Temporary Redirect", "Permanent Redirect"};
    // The table is indexed from 300, so 307 takes entry 7, "Temporary Redirect". Entry 6 is empty
    // because 306 has no phrase here; codes outside 300 to 308 get a general word.
    std::string reason = code >= 300 && code <= 308 ? names[code - 300] : "Redirect";
    Reply r = status("HTTP/1.1 " + std::to_string(code) + " " + reason, std::move(body));
    r.withHeader("Location", std::move(location));
    return r;
}

Reply& Reply::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::gzip() {
    // Compresses the body as it stands now, so the body must be complete before this call. The
    // length field is computed when the reply is sent and so counts the compressed bytes.
    body = gzipBytes(body);
    return withHeader("Content-Encoding", "gzip");
}

Reply& Reply::cutAfter(std::size_t bytes) {
    // The automatic length still announces the whole body: with 100 bytes cut after 40, the client
    // is promised 100, gets 40 and then sees the connection close.
    cut = bytes;
    return *this;
}

Reply& Reply::thenExtra(std::string bytes) {
    // These bytes follow the body and are not counted in the automatic length. The connection
    // closes after them.
    extra = std::move(bytes);
    return *this;
}

Reply& Reply::trickle(std::size_t bytes, std::chrono::milliseconds interval) {
    // A piece size of 0 means no pacing: the body goes out at once.
    trickleBytes = bytes;
    trickleInterval = interval;
    return *this;
}

Reply& Reply::stallAfter(std::size_t bytes) {
    // After this many body bytes the connection stays open and silent until the client leaves or
    // the server ends.
    stall = bytes;
    return *this;
}

Reply& Reply::delayed(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

Reply& Reply::withoutLength() {
    // With no length field added, the close of the connection marks the end of the body.
    autoLength = false;
    return *this;
}

Reply& Reply::withEndlessHead() {
    endlessHead = true;
    return *this;
}

Reply& Reply::trickleHead(std::size_t bytes, std::chrono::milliseconds interval) {
    headTrickleBytes = bytes;
    headTrickleInterval = interval;
    return *this;
}

// --- The server ---

struct ScriptedServer::Impl {
    Socket listener = noSocket;
    int port = 0;
    // Set before the acceptor thread starts and not changed afterwards; past this moment the
    // server ends by itself.
    Clock::time_point end;

    // Guards the members from here down to the connection count. The two thread members below are
    // not covered by it.
    mutable std::mutex lock;
    mutable std::condition_variable changed;  // a request arrived, or the server is stopping
    bool stopping = false;
    std::deque<Reply> queue;
    std::function<Reply(const ReceivedRequest&)> handler;
    std::vector<ReceivedRequest> received;
    // Sockets that stop() must shut down. A socket is removed and closed under the same lock, so
    // stop() cannot hit a handle that the system has meanwhile given to something else.
    std::set<Socket> open;
    int accepted = 0;

    std::thread acceptor;
    std::vector<std::thread> connections;  // touched by the acceptor only, joined after it

    bool over() {
        std::lock_guard guard(lock);
        return stopping || Clock::now() >= end;
    }

    // Sleeps up to `wait`; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds wait) {
        std::unique_lock guard(lock);
        // Capped at the end of the server's life, so a long scripted interval cannot outlast it.
        auto until = std::min(Clock::now() + wait, end);
        // Arriving requests notify the same condition variable; the predicate sends the thread
        // back to sleep for those.
        changed.wait_until(guard, until, [&] { return stopping; });
        return !stopping && Clock::now() < end;
    }

    void stop() {
        // May run twice, once from the acceptor's exit and once from the destructor; the second
        // pass finds the flag set and does no more than repeat the shutdowns.
        std::lock_guard guard(lock);
        stopping = true;
        // Shutting the sockets down ends any blocked send or receive on them (and, on Linux, the
        // acceptor's wait).
        shutdownSocket(listener);
        for (Socket s : open) shutdownSocket(s);
        changed.notify_all();
    }

    void acceptLoop() {
        while (!over()) {
            if (!readable(listener, slice)) continue;
            Socket client = accept(listener, nullptr, nullptr);
            if (client == noSocket) continue;
            int one = 1;
            // Turns off Nagle's algorithm, which could hold back small pieces and join them,
            // spoiling the timing of a trickled reply.
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            // No call on a connection may block: Wine's shutdown does not end a receive already
            // waiting, and the server's stop would wait for that connection for good.
            setNonBlocking(client);
            int number;
            {
                std::lock_guard guard(lock);
                // The server may have stopped since the loop's test. Checking and inserting under
                // one lock means a socket is either seen and shut down by stop() or closed here.
                if (stopping) {
                    closeSocket(client);
                    break;
                }
                open.insert(client);
                number = accepted++;
            }
            connections.emplace_back([this, client, number] { serve(client, number); });
        }
        // The loop also ends when the life runs out, without a destructor call; this then ends the
        // open connections and wakes paused replies.
        stop();
    }

    void serve(Socket client, int number) {
        // Bytes received beyond one request stay here for the next, so a client may send several
        // requests without waiting.
        std::string pending;
        while (true) {
            ReceivedRequest request;
            if (!readRequest(client, pending, request)) break;
            request.connection = number;
            Reply reply = answerFor(request);
            if (!sendReply(client, reply)) break;
        }
        std::lock_guard guard(lock);
        open.erase(client);
        closeSocket(client);
        // Wakes waitUntilNoConnection, which waits for the set of open sockets to become empty.
        changed.notify_all();
    }

    // Reads one request head (and discards a body that it announces); false at the end.
    bool readRequest(Socket client, std::string& pending, ReceivedRequest& request) {
        std::size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            // A client that sends over 1 MiB without ending its head is dropped, which bounds the
            // buffer.
            if (pending.size() > (1 << 20) || !receiveMore(client, pending)) return false;
        }
        // The head keeps the line end of its last field, while all four bytes of the separator
        // leave the buffer. For "GET / HTTP/1.1" and "Host: a" the separator is at 23: the head
        // has 25 bytes and 27 are erased.
        std::string head = pending.substr(0, headEnd + 2);
        pending.erase(0, headEnd + 4);
        if (!parseHead(head, request)) return false;
        std::string length = request.header("Content-Length");
        std::size_t bodySize = length.empty() ? 0 : std::stoull(length);
        // The announced body must arrive in full before it is discarded; otherwise its rest would
        // be read as the next request line.
        while (pending.size() < bodySize) {
            if (!receiveMore(client, pending)) return false;
        }
        pending.erase(0, bodySize);
        return true;
    }

    bool receiveMore(Socket client, std::string& pending) {
        char buffer[16384];
        int got;
        // Idle slices are not a failure: a kept-alive connection waits here between requests until
        // the server is over.
        while ((got = receive(client, buffer, sizeof buffer)) == nothingYet) {
            if (over()) return false;
        }
        if (got <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // What one receive brought within a slice: bytes, 0 at the client's end, -1 on an error, or
    // nothingYet.
    static constexpr int nothingYet = -2;
    static int receive(Socket client, char* buffer, int size, int flags = 0) {
        if (!readable(client, slice)) return nothingYet;
        const int got = recv(client, buffer, size, flags);
        // A socket reported as readable can still have nothing to give; that must not pass for a
        // broken connection.
        if (got < 0 && wouldBlock()) return nothingYet;
        return got;
    }

    Reply answerFor(const ReceivedRequest& request) {
        std::function<Reply(const ReceivedRequest&)> answer;
        std::optional<Reply> queued;
        {
            std::lock_guard guard(lock);
            // Recorded before the reply is chosen or sent, so waitForRequests can return while the
            // reply is still delayed or stalled.
            received.push_back(request);
            changed.notify_all();
            if (!queue.empty()) {
                queued = std::move(queue.front());
                queue.pop_front();
            } else {
                // The handler is copied here and called after the lock is released, so it can use
                // the server's own methods without a deadlock. Calls from several connections may
                // overlap.
                answer = handler;
            }
        }
        // A queued reply goes before the handler, which answers once the queue is empty.
        if (queued) return std::move(*queued);
        if (answer) return answer(request);
        return Reply::status("HTTP/1.1 404 Not Found", "no scripted reply");
    }

    // Sends the reply as scripted; false when the connection must close after it.
    bool sendReply(Socket client, const Reply& reply) {
        if (reply.delay.count() > 0 && !holdWhileClientStays(client, reply.delay)) return false;
        std::string head = reply.statusLine + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        // A length that the script set itself is kept, even when it differs from the body's size.
        if (reply.autoLength && !hasField(reply.headers, "Content-Length")) {
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        // Say so when this connection ends after the reply, so that no client pools a dead one.
        bool closing =
            reply.cut || !reply.extra.empty() || reply.stall || !reply.autoLength || reply.closeAfter;
        if (closing && !hasField(reply.headers, "Connection")) head += "Connection: close\r\n";
        head += "\r\n";
        if (reply.endlessHead) {
            // Only the empty line is removed; the last field keeps its own line end, so the
            // endless fields follow it correctly.
            head.resize(head.size() - 2);  // the head's end, which never comes
            if (!sendPaced(client, head, reply.headTrickleBytes, reply.headTrickleInterval)) return false;
            // Fields in batches, as fast as the client takes them; a trickle sends one at a time.
            const std::size_t batch = reply.headTrickleBytes > 0 ? 1 : 4096;
            for (std::uint64_t n = 0;;) {
                // sendPaced does not pause after its last piece, so the gap between two fields has
                // to be made here.
                if (reply.headTrickleBytes > 0 && !pause(reply.headTrickleInterval)) return false;
                std::string fields;
                for (std::size_t i = 0; i < batch; ++i, ++n) {
                    // Seven names take turns while the value keeps growing: field 9 is
                    // "X-Endless-2: 9".
                    fields += "X-Endless-" + std::to_string(n % 7) + ": " + std::to_string(n) + "\r\n";
                }
                // The explicit test is needed because sendAll looks at the server's end only when
                // the socket is full, and a fast reader may never let it fill.
                if (over() || !sendPaced(client, fields, reply.headTrickleBytes, reply.headTrickleInterval))
                    return false;
            }
        }
        if (!sendPaced(client, head, reply.headTrickleBytes, reply.headTrickleInterval)) return false;

        std::string_view body(reply.body);
        // The cut comes before the stall: for a body of 100 bytes cut at 60 and stalled at 80, 60
        // bytes go out and then the connection is held.
        if (reply.cut) body = body.substr(0, std::min(*reply.cut, body.size()));
        std::size_t stallAt = reply.stall.value_or(body.size());
        if (!sendBody(client, body.substr(0, std::min(stallAt, body.size())), reply)) return false;
        if (reply.stall) {
            holdUntilClientLeaves(client);
            return false;
        }
        // The result does not matter, since extra bytes have already made this a closing reply.
        if (!reply.extra.empty()) sendAll(client, reply.extra);
        return !closing;
    }

    // Sends in small pieces, each once the socket can take it, so that a client that stops reading
    // without closing never holds a send, and with it the server's stop, for good.
    bool sendAll(Socket s, std::string_view bytes) {
        while (!bytes.empty()) {
            if (!writable(s, slice)) {
                if (over()) return false;
                continue;
            }
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 16 << 10));
            const int sent = send(s, bytes.data(), chunk, sendFlags);
            // The room may be gone by the time of the send; the same bytes are then tried again
            // after another wait.
            if (sent < 0 && wouldBlock()) continue;
            if (sent <= 0) return false;
            // A send may take fewer bytes than offered; only those taken are dropped.
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    bool sendBody(Socket client, std::string_view body, const Reply& reply) {
        return sendPaced(client, body, reply.trickleBytes, reply.trickleInterval);
    }

    // Sends the bytes in pieces of `piece` with `interval` between them; all at once for 0.
    bool sendPaced(Socket client, std::string_view bytes, std::size_t piece,
                   std::chrono::milliseconds interval) {
        if (piece == 0) return sendAll(client, bytes);
        while (!bytes.empty()) {
            std::size_t n = std::min(piece, bytes.size());
            if (!sendAll(client, bytes.substr(0, n))) return false;
            bytes.remove_prefix(n);
            // No pause follows the last piece: 10 bytes in pieces of 4 go as 4, 4 and 2, with two
            // pauses.
            if (!bytes.empty() && !pause(interval)) return false;
        }
        return true;
    }

    // Waits `wait` without sending; false when the client goes away or the server stops meanwhile.
    bool holdWhileClientStays(Socket client, std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        char byte;
        while (Clock::now() < until) {
            if (over()) return false;
            // Peeking shows whether the client has closed but leaves its bytes in the socket,
            // where readRequest still needs them.
            const int got = receive(client, &byte, 1, MSG_PEEK);
            if (got != nothingYet && got <= 0) return false;
        }
        return true;
    }

    void holdUntilClientLeaves(Socket client) {
        char buffer[4096];
        while (!over()) {
            // Reads and throws away what the client still sends, so that its close, which comes
            // after those bytes, can be seen. The connection is not used again.
            const int got = receive(client, buffer, sizeof buffer);
            if (got != nothingYet && got <= 0) return;
        }
    }
};

// The port and the end are set before the thread that relies on them starts. The socket already
// listens when the constructor returns, so a client can connect at once. If listening fails, the
// exception leaves before any thread exists.
ScriptedServer::ScriptedServer(std::chrono::seconds life) : impl_(std::make_unique<Impl>()) {
    impl_->listener = listenLoopback(impl_->port);
    impl_->end = Clock::now() + life;
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    impl_->stop();
    // The acceptor must be gone before the list of connection threads is read, because it adds to
    // that list without a lock. The listener is closed last, when no thread can still wait on it.
    impl_->acceptor.join();
    for (std::thread& t : impl_->connections) t.join();
    closeSocket(impl_->listener);
}

int ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::url(std::string_view target) const {
    // The target is appended as it is, so it should begin with a slash.
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

void ScriptedServer::reply(Reply reply) {
    std::lock_guard guard(impl_->lock);
    // Each queued reply serves one request, in the order in which requests arrive over all
    // connections together.
    impl_->queue.push_back(std::move(reply));
}

void ScriptedServer::handle(std::function<Reply(const ReceivedRequest&)> handler) {
    std::lock_guard guard(impl_->lock);
    // Replaces the earlier handler; a call already running goes on with its own copy.
    impl_->handler = std::move(handler);
}

std::vector<ReceivedRequest> ScriptedServer::requests() const {
    std::lock_guard guard(impl_->lock);
    // Returns a copy, since connection threads may add requests while the test looks at the list.
    return impl_->received;
}

std::size_t ScriptedServer::requestCount() const {
    std::lock_guard guard(impl_->lock);
    return impl_->received.size();
}

bool ScriptedServer::waitForRequests(std::size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock guard(impl_->lock);
    // The count covers all requests since the start, not new ones: after three requests, waiting
    // for the next one means asking for 4. Returns at once when the count is already reached.
    return impl_->changed.wait_for(guard, wait, [&] { return impl_->received.size() >= count; });
}

bool ScriptedServer::waitUntilNoConnection(std::chrono::milliseconds wait) const {
    std::unique_lock guard(impl_->lock);
    return impl_->changed.wait_for(guard, wait, [&] { return impl_->open.empty(); });
}

int closedPort() {
    int port = 0;
    // Binding first yields a port that was free a moment ago; once the socket is closed, a
    // connection there is refused unless another program takes the port.
    Socket s = listenLoopback(port);
    closeSocket(s);
    return port;
}

std::string gzipBytes(std::string_view bytes) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible output for this input, so the single deflate call
    // below can finish without a loop for more room.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Reply rangeReply(const ReceivedRequest& request, const std::string& content) {
    std::string range = request.header("Range");
    const std::string prefix = "bytes=";
    // Answers one range of the form "bytes=4-9" or "bytes=4-". Other forms, such as "bytes=-5" or
    // "bytes=0-1,4-5", get the whole content with status 200.
    if (range.rfind(prefix, 0) != 0) return Reply::ok(content);
    const std::size_t dash = range.find('-', prefix.size());
    if (dash == std::string::npos) return Reply::ok(content);
    const std::string first = range.substr(prefix.size(), dash - prefix.size());
    const std::string last = range.substr(dash + 1);
    auto digits = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // An empty last position passes the digit test, as all_of is true for no characters; it means
    // "to the end".
    if (first.empty() || !digits(first) || !digits(last)) return Reply::ok(content);
    std::size_t from = std::stoull(first);
    std::string size = std::to_string(content.size());
    if (from >= content.size()) {
        return Reply::status("HTTP/1.1 416 Range Not Satisfiable")
            .withHeader("Content-Range", "bytes */" + size);
    }
    // Positions are inclusive and the last is limited to the content: for 10 bytes, "bytes=4-99"
    // becomes 4 to 9, which is 6 bytes and "bytes 4-9/10".
    std::size_t to =
        last.empty() ? content.size() - 1 : std::min<std::size_t>(std::stoull(last), content.size() - 1);
    // A reversed range such as "bytes=5-2" is ignored and the whole content sent.
    if (to < from) return Reply::ok(content);
    return Reply::status("HTTP/1.1 206 Partial Content", content.substr(from, to - from + 1))
        .withHeader("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + size);
}

}  // namespace testsupport
