#pragma once
// The HTTP client: WinHTTP (with zlib for gzip) on Windows, libcurl on Linux.
// TLS with the system's trusted certificates, the platform's default proxy handling and
// connection reuse; no cookies; redirects are never followed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::http {

namespace detail {
struct Access;
}

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string url;
    std::vector<Header> headers;
};

// A request without a body; fails for an address that is not an absolute http or https URL.
base::Result<Request> newRequest(std::string method, std::string url);

// A response whose body is still open. Move-only; the body is closed by close() or the destructor.
class Response {
public:
    Response();
    ~Response();
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;

    int status() const;
    // The status code, a space and the reason phrase, as in "503 Service Unavailable"; the
    // standard phrase when the server sent none.
    const std::string& statusLine() const;
    // The first value of a header field (names compared without regard to case); empty when absent.
    std::string header(std::string_view name) const;

    // Reads up to `size` bytes of the body (decoded from gzip when the client offered it);
    // 0 at its end. A time-out, a broken connection and a body that ends before its
    // Content-Length are errors.
    base::Result<std::size_t> read(void* buffer, std::size_t size);
    void close();

    // What the back end keeps of one response; only the back ends make one.
    struct State;

private:
    friend struct detail::Access;
    // Deletes the state, which only the back end that made it knows whole.
    struct End {
        void operator()(State* state) const;
    };
    explicit Response(std::unique_ptr<State, End> state);
    std::unique_ptr<State, End> state_;
};

// The body read through a limit: at most `limit` bytes, and no error for a longer body. A read
// that fails part-way returns the bytes read so far together with its error.
struct LimitedBody {
    std::string bytes;
    std::optional<base::Error> error;
};
LimitedBody readLimited(Response& response, std::int64_t limit);

struct ClientOptions {
    // The overall limit of one request: connecting, sending, waiting and reading the whole body.
    std::chrono::nanoseconds timeout = std::chrono::minutes(45);
    // The stall rule: a request that receives less than stallBytes in this much time spent waiting
    // for the server fails as stalled. A minute rides out a few TCP retransmissions, a change of
    // network and a slow first byte of a cold cache, and still ends a server that trickles a byte a
    // second long before the overall limit.
    std::chrono::nanoseconds stallWindow = std::chrono::seconds(60);
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&);
    Client& operator=(const Client&);

    // A copy that differs only in its overall time limit; it shares the transport.
    Client withTimeout(std::chrono::nanoseconds timeout) const;
    std::chrono::nanoseconds timeout() const;
    std::chrono::nanoseconds stallWindow() const;
    // True once a response of this client (or a copy) came as one stream of a connection that
    // carries many at once (HTTP/2): then requests in flight together cost no connection each.
    bool multiplexes() const;

    // Sends the request; several threads may send at once, each reading its own responses, and
    // their requests share the client's connections. A redirect (3xx) is the response itself,
    // never followed. Unless the request carries its own "Accept-Encoding", gzip is offered and
    // decoded.
    // Errors read like: Get "<url>": <reason>.
    base::Result<Response> send(const Request& request) const;

    struct Transport;

private:
    friend struct detail::Access;
    Client(std::shared_ptr<Transport> transport, ClientOptions options);
    std::shared_ptr<Transport> transport_;
    ClientOptions options_;
};

// At least this much must arrive in each stall window.
inline constexpr std::int64_t stallBytes = 1024;
// The largest response head (status line and header fields, interim heads included) that a
// request accepts.
inline constexpr std::int64_t maxHeadBytes = 64 * 1024;

// True for the client's time-out error.
bool isTimeout(const base::Error& error);
// True for the error of a request that stalled.
bool isStall(const base::Error& error);

}  // namespace platform::http
