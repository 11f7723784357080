#pragma once
// What both back ends of the HTTP client share: the texts of its errors, the status line and the
// parsing of response heads. Not for callers outside platform/.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace platform::http::detail {

// What only the back ends make: a response from its state, a client on a transport of their own.
struct Access {
    using State = std::unique_ptr<Response::State, Response::End>;
    static Response response(State state) { return Response(std::move(state)); }
    static Client client(std::shared_ptr<Client::Transport> transport, ClientOptions options) {
        return Client(std::move(transport), options);
    }
};

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reasonPhrase(int status);

// "<code> <reason>", with the standard phrase when the server sent none.
std::string statusLine(int status, std::string_view reason);

// The method as error texts name it: "GET" becomes "Get".
std::string methodName(std::string_view method);

// `Get "<url>": <reason>`.
std::string requestText(const Request& request, std::string_view reason);
base::Error requestError(const Request& request, std::string_view reason);
// The same text with an error of the operating system attached as its cause.
base::Error requestError(const Request& request, const base::Error& cause);
// The client's time-out error: isTimeout recognises it.
base::Error timeoutError(const Request& request, std::chrono::nanoseconds limit);
// The error of a request that received too little for a stall window: isStall recognises it.
base::Error stallError(const Request& request, std::chrono::nanoseconds window);
// The error of a response head larger than maxHeadBytes.
base::Error headTooLargeError(const Request& request);
// The error of a body that ended before its Content-Length.
base::Error shortBodyError(const Request& request, std::int64_t got, std::int64_t expected);

// The stall rule, fed by each wait for the server: how long it waited and what arrived. It
// decides when a window of waiting has brought less than stallBytes, and as soon as a whole window
// has passed since anything arrived at all.
class StallClock {
public:
    explicit StallClock(std::chrono::nanoseconds window) : window_(window) {}
    // How long the next wait may last before the rule decides.
    std::chrono::nanoseconds left() const { return window_ - std::max(waited_, silent_); }
    // Counts one wait; true when the request stalled.
    bool stalled(std::chrono::nanoseconds waited, std::int64_t received);

private:
    std::chrono::nanoseconds window_;
    std::chrono::nanoseconds waited_{0};  // in this window
    std::int64_t received_ = 0;           // in this window
    std::chrono::nanoseconds silent_{0};  // since something last arrived
};

// True when the request carries this header itself (name compared without regard to case).
bool hasHeader(const Request& request, std::string_view name);
bool equalNoCase(std::string_view a, std::string_view b);

// A response head as received: "HTTP/1.1 200 OK" then "Name: value" lines.
struct Head {
    int status = 0;
    std::string statusLine;
    std::vector<Header> headers;
    std::string header(std::string_view name) const;
};
// Takes one line of a head (without or with its CRLF); a new status line starts a new head, so
// that interim (1xx) and proxy heads are forgotten.
void addHeadLine(Head& head, std::string_view line);

// The head of a back end's response state, for the members of Response that both share.
const Head& headOf(const Response::State& state);
// Whether the transport has had a response over a connection that carries requests as streams.
bool multiplexes(const Client::Transport& transport);

}  // namespace platform::http::detail
