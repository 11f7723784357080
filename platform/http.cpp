// The parts of the HTTP client that do not depend on the platform.
#include "platform/http.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/http_internal.h"

namespace platform::http {

namespace {

bool validPort(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoi(std::string(port)) <= 65535;
}

// Why the address is not an absolute http or https URL; empty when it is one.
std::string whyNotAbsolute(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return "invalid character in URL";
    }
    std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return "not an absolute URL";
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return "unsupported protocol scheme \"" + scheme + "\"";
    std::string_view rest = url.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return "user information in URL";
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return "missing ']' in host";
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "invalid port after host";
            port = after.substr(1);
            if (!validPort(port)) return "invalid port \"" + std::string(after) + "\" after host";
        }
    } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        if (!validPort(port)) return "invalid port \":" + std::string(port) + "\" after host";
    }
    if (host.empty() || host == "[]") return "no host in URL";
    return {};
}

bool validMethod(std::string_view method) {
    static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && separators.find(c) == std::string_view::npos;
    });
}

const base::Error& timeoutSentinel() {
    static const base::Error sentinel("request timed out");
    return sentinel;
}

const base::Error& stallSentinel() {
    static const base::Error sentinel("download stalled");
    return sentinel;
}

std::string durationText(std::chrono::nanoseconds limit) {
    using namespace std::chrono;
    if (limit >= minutes(1) && limit % minutes(1) == nanoseconds(0)) {
        return std::to_string(duration_cast<minutes>(limit).count()) + " min";
    }
    if (limit % seconds(1) == nanoseconds(0))
        return std::to_string(duration_cast<seconds>(limit).count()) + " s";
    return std::to_string(duration_cast<milliseconds>(limit).count()) + " ms";
}

}  // namespace

base::Result<Request> newRequest(std::string method, std::string url) {
    if (method.empty()) method = "GET";
    if (!validMethod(method)) return base::fail("net/http: invalid method \"" + method + "\"");
    if (std::string why = whyNotAbsolute(url); !why.empty()) {
        return base::fail("parse \"" + url + "\": " + why);
    }
    return Request{std::move(method), std::move(url), {}};
}

LimitedBody readLimited(Response& response, std::int64_t limit) {
    LimitedBody body;
    std::array<char, 65536> buffer;
    while (static_cast<std::int64_t>(body.bytes.size()) < limit) {
        std::int64_t room = limit - static_cast<std::int64_t>(body.bytes.size());
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(room, buffer.size()));
        base::Result<std::size_t> got = response.read(buffer.data(), want);
        if (!got) {
            body.error = got.error();
            break;
        }
        if (*got == 0) break;
        body.bytes.append(buffer.data(), *got);
    }
    return body;
}

bool isTimeout(const base::Error& error) { return base::is(error, timeoutSentinel()); }
bool isStall(const base::Error& error) { return base::is(error, stallSentinel()); }

// Response, but for reading the body, which is the back end's own.
Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::Response(std::unique_ptr<State, End> state) : state_(std::move(state)) {}

int Response::status() const { return state_ ? detail::headOf(*state_).status : 0; }

const std::string& Response::statusLine() const {
    static const std::string none;
    return state_ ? detail::headOf(*state_).statusLine : none;
}

std::string Response::header(std::string_view name) const {
    return state_ ? detail::headOf(*state_).header(name) : "";
}

void Response::close() { state_.reset(); }

// The rest of Client: only its constructor, which makes the transport, belongs to a back end.
Client::Client(std::shared_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(options) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;

Client Client::withTimeout(std::chrono::nanoseconds timeout) const {
    Client copy(*this);
    copy.options_.timeout = timeout;
    return copy;
}

std::chrono::nanoseconds Client::timeout() const { return options_.timeout; }
std::chrono::nanoseconds Client::stallWindow() const { return options_.stallWindow; }
bool Client::multiplexes() const { return detail::multiplexes(*transport_); }

namespace detail {

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

std::string statusLine(int status, std::string_view reason) {
    if (reason.empty()) reason = reasonPhrase(status);
    std::string line = std::to_string(status);
    if (!reason.empty()) line.append(" ").append(reason);
    return line;
}

std::string methodName(std::string_view method) {
    std::string name(method);
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        name[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return name;
}

namespace {
// `Get "<url>"`, what every error of the request begins with.
std::string requestContext(const Request& request) {
    return methodName(request.method) + " \"" + request.url + "\"";
}
}  // namespace

std::string requestText(const Request& request, std::string_view reason) {
    return requestContext(request) + ": " + std::string(reason);
}

base::Error requestError(const Request& request, std::string_view reason) {
    return base::Error(requestText(request, reason));
}

base::Error requestError(const Request& request, const base::Error& cause) {
    return base::Error::withContext(requestContext(request), cause);
}

base::Error timeoutError(const Request& request, std::chrono::nanoseconds limit) {
    return base::Error::wrap(requestText(request, "time limit of " + durationText(limit) + " exceeded"),
                             timeoutSentinel());
}

base::Error stallError(const Request& request, std::chrono::nanoseconds window) {
    return base::Error::wrap(
        requestText(request, "download stalled: less than " + std::to_string(stallBytes) + " bytes in " +
                                 durationText(window)),
        stallSentinel());
}

base::Error headTooLargeError(const Request& request) {
    return requestError(request, "response head larger than " + std::to_string(maxHeadBytes / 1024) + " KiB");
}

bool StallClock::stalled(std::chrono::nanoseconds waited, std::int64_t received) {
    waited_ += waited;
    received_ += received;
    silent_ = received > 0 ? std::chrono::nanoseconds(0) : silent_ + waited;
    if (silent_ >= window_) return true;
    if (waited_ < window_) return false;
    if (received_ < stallBytes) return true;
    waited_ = std::chrono::nanoseconds(0);
    received_ = 0;
    return false;
}

base::Error shortBodyError(const Request& request, std::int64_t got, std::int64_t expected) {
    return requestError(request, "connection closed after " + std::to_string(got) + " of " +
                                     std::to_string(expected) + " bytes of the body");
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool hasHeader(const Request& request, std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const Header& h) { return equalNoCase(h.name, name); });
}

std::string Head::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (equalNoCase(h.name, name)) return h.value;
    }
    return {};
}

namespace {
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}
}  // namespace

void addHeadLine(Head& head, std::string_view line) {
    line = trimmed(line);
    if (line.empty()) return;
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK", "HTTP/1.1 200" or "HTTP/2 200".
        head = Head{};
        std::size_t sp = line.find(' ');
        std::string_view rest =
            sp == std::string_view::npos ? std::string_view{} : trimmed(line.substr(sp + 1));
        std::size_t sp2 = rest.find(' ');
        std::string_view code = rest.substr(0, sp2);
        std::string_view reason =
            sp2 == std::string_view::npos ? std::string_view{} : trimmed(rest.substr(sp2 + 1));
        if (code.size() == 3 &&
            std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            head.status = std::stoi(std::string(code));
        }
        head.statusLine = statusLine(head.status, reason);
        return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    head.headers.push_back(
        {std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
}

}  // namespace detail

}  // namespace platform::http
