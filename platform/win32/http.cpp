// The HTTP client on WinHTTP, with zlib for gzip. One session per client (shared by its copies)
// keeps WinHTTP's connection pool. The session is asynchronous: the worker starts each operation
// and waits for its completion with what is left of the overall limit and of the stall window, so
// no limit depends on what WinHTTP does with a blocked call. A request given up on is closed, and
// its connection cut where closing alone does not stop WinHTTP's reading. No thread of our own.
#include "platform/http.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>
#include <winhttp.h>
// After windows.h, which it builds on.
#include <psapi.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "platform/http_internal.h"
#include "platform/http_testing.h"
#include "platform/win32/native.h"

namespace platform::http {

namespace {

// Our own texts for WinHTTP's codes, for systems whose winhttp.dll has no message table (Wine).
constexpr win32::KnownText winhttpTexts[] = {
    {ERROR_WINHTTP_OUT_OF_HANDLES, "no more handles could be generated"},
    {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
    {ERROR_WINHTTP_INTERNAL_ERROR, "an internal error occurred"},
    {ERROR_WINHTTP_INVALID_URL, "the URL is invalid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "the URL scheme could not be recognized"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name or address could not be resolved"},
    {ERROR_WINHTTP_INVALID_OPTION, "an invalid option value was specified"},
    {ERROR_WINHTTP_OPTION_NOT_SETTABLE, "the option cannot be set"},
    {ERROR_WINHTTP_SHUTDOWN, "the WinHTTP function support is being shut down or unloaded"},
    {ERROR_WINHTTP_LOGIN_FAILURE, "the login attempt failed"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "the operation was canceled"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, "the type of handle supplied is incorrect for this operation"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "the handle is in the wrong state for this operation"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "a connection with the server could not be established"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "the connection with the server was reset or terminated"},
    {ERROR_WINHTTP_RESEND_REQUEST, "the request must be resent"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "the server requires a client certificate"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "the requested header could not be located"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server response could not be parsed"},
    {ERROR_WINHTTP_INVALID_HEADER, "the supplied header is invalid"},
    {ERROR_WINHTTP_INVALID_QUERY_REQUEST, "the request made to HttpQueryInfo is invalid"},
    {ERROR_WINHTTP_HEADER_ALREADY_EXISTS, "the header could not be added because it already exists"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "the redirection failed"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "an error occurred in the secure channel support"},
    {ERROR_WINHTTP_SECURE_FAILURE, "the server certificate is not valid or not trusted"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "the server certificate has expired"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "the server certificate name does not match"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "the server certificate was issued by an untrusted authority"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "the revocation of the server certificate could not be checked"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "the server certificate has been revoked"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "the server certificate is invalid"},
    {ERROR_WINHTTP_AUTODETECTION_FAILED, "the proxy could not be detected"},
    {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "too many headers in the response"},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "the response headers are too large"},
    {ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW, "a chunk header is too large"},
    {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "the response exceeded the drain limit"},
};

// A failure that WinHTTP reported, read as every failure of the platform reads: the system's text
// (WinHTTP's module first for its own codes), else ours, else "system error <code>".
base::Error winhttpError(DWORD code) {
    bool own = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
    return win32::systemError(code, own ? GetModuleHandleW(L"winhttp.dll") : nullptr, winhttpTexts);
}

DWORD limitMillis(std::chrono::nanoseconds limit) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    return static_cast<DWORD>(std::clamp<long long>(ms, 1, INT_MAX));
}

using Clock = std::chrono::steady_clock;

// A session, connection or request handle of WinHTTP.
struct InternetHandle {
    using Value = HINTERNET;
    static HINTERNET none() { return nullptr; }
    static bool valid(HINTERNET handle) { return handle != nullptr; }
    static void close(HINTERNET handle) { WinHttpCloseHandle(handle); }
};
using Internet = win32::Owned<InternetHandle>;

// How long a closed request may take to be reported closed before its connection is cut.
constexpr auto closeGrace = std::chrono::milliseconds(250);

class Locked {
public:
    explicit Locked(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Locked() { ReleaseSRWLockExclusive(&lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SRWLOCK& lock_;
};

// The report that ends each operation well (a failure ends any).
using Completion = DWORD;
constexpr Completion sending = WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE;
constexpr Completion receiving = WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE;
constexpr Completion querying = WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE;
constexpr Completion reading = WINHTTP_CALLBACK_STATUS_READ_COMPLETE;

// What WinHTTP reports about one request, shared by the worker and WinHTTP's own threads. The
// worker starts one operation at a time and waits for its completion; WinHTTP's threads only fill
// these fields and never call WinHTTP. The exchange stays (in `exchanges` below) from the moment
// the request handle carries it until WinHTTP reports the handle closed, so an operation that the
// worker gave up on may still complete into this exchange (and into its buffer) afterwards.
struct Exchange {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    bool pending = false;    // an operation was started and has not completed
    Completion awaited = 0;  // the report that completes it
    DWORD error = 0;         // the failure of the last operation
    DWORD amount = 0;        // the bytes it found available or read
    bool closed = false;     // WinHTTP has reported the request handle closed
    std::array<char, 65536> buffer{};

    // Waits until `done` holds or `until` passes; true when it holds.
    template <class Done>
    bool waitUntil(Clock::time_point until, Done done) {
        Locked guard(lock);
        while (!done()) {
            auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            SleepConditionVariableSRW(&changed, &lock, limitMillis(left), 0);
        }
        return true;
    }
};

using ExchangeRef = std::shared_ptr<Exchange>;

// The exchanges that WinHTTP may still report on, by the context value of their request handle.
// The context is a number, never a pointer to our memory: a report that comes late, twice, or
// beside the report of the handle's closing finds its exchange or nothing, and holds it while it
// writes there.
class Exchanges {
public:
    DWORD_PTR add(ExchangeRef exchange) {
        Locked guard(lock_);
        DWORD_PTR context = ++last_;
        live_.emplace(context, std::move(exchange));
        return context;
    }
    ExchangeRef find(DWORD_PTR context) {
        Locked guard(lock_);
        auto at = live_.find(context);
        return at == live_.end() ? nullptr : at->second;
    }
    void remove(DWORD_PTR context) {
        Locked guard(lock_);
        live_.erase(context);
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    DWORD_PTR last_ = 0;
    std::unordered_map<DWORD_PTR, ExchangeRef> live_;
};

// Never destroyed: WinHTTP may report on a handle while the process ends.
Exchanges& exchanges() {
    static Exchanges* all = new Exchanges;
    return *all;
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (context == 0) return;  // the connection handle, which carries no exchange
    const ExchangeRef ref = exchanges().find(context);
    if (!ref) return;  // reported closed already
    Exchange& exchange = *ref;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        {
            Locked guard(exchange.lock);
            exchange.closed = true;
        }
        WakeAllConditionVariable(&exchange.changed);
        exchanges().remove(context);  // nothing more comes for this handle
        return;
    }
    DWORD error = 0, amount = 0;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            amount = *static_cast<DWORD*>(info);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            amount = length;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            break;
        default:
            return;
    }
    {
        Locked guard(exchange.lock);
        // Only the end of the operation under way ends it well: the success of another one (one
        // whose call had failed already, or a report twice) is no news of this one.
        if (!exchange.pending || (error == 0 && status != exchange.awaited)) return;
        exchange.pending = false;
        exchange.error = error;
        exchange.amount = amount;
    }
    WakeAllConditionVariable(&exchange.changed);
}

bool sameAddress(const SOCKADDR_STORAGE& a, const SOCKADDR_STORAGE& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

// The socket of one WinHTTP connection, found by its two addresses among the process's handles,
// for what Wine's WinHTTP does not do itself: it does not cancel an operation under way when its
// request handle closes, so a head that never ends would be read into memory for good. Only the
// socket with exactly these addresses is ever touched.
class ConnectionSocket {
public:
    ConnectionSocket() = default;
    ~ConnectionSocket() {
        if (started_) WSACleanup();
    }
    ConnectionSocket(const ConnectionSocket&) = delete;
    ConnectionSocket& operator=(const ConnectionSocket&) = delete;

    // Looks for the socket once; false when it is not (or no longer) there.
    bool find(const WINHTTP_CONNECTION_INFO& connection) {
        if (socket_ != INVALID_SOCKET) return matches(socket_, connection);
        if (searched_) return false;
        searched_ = true;
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        started_ = true;
        // Socket handles are small multiples of four; anything else fails getsockname.
        for (std::uintptr_t value = 4; value < (1u << 16) && socket_ == INVALID_SOCKET; value += 4) {
            if (matches(static_cast<SOCKET>(value), connection)) socket_ = static_cast<SOCKET>(value);
        }
        return socket_ != INVALID_SOCKET;
    }

    // Ends every reading on the connection.
    void cut() { shutdown(socket_, SD_BOTH); }

private:
    static bool matches(SOCKET socket, const WINHTTP_CONNECTION_INFO& connection) {
        SOCKADDR_STORAGE local{}, remote{};
        int size = sizeof local;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
        if (!sameAddress(local, connection.LocalAddress)) return false;
        size = sizeof remote;
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &size) != 0) return false;
        return sameAddress(remote, connection.RemoteAddress);
    }

    bool started_ = false;
    bool searched_ = false;
    SOCKET socket_ = INVALID_SOCKET;
};

bool connectionInfo(HINTERNET request, WINHTTP_CONNECTION_INFO& info) {
    info = {};
    info.cbSize = sizeof info;
    DWORD size = sizeof info;
    return WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size);
}

// What this process holds in memory, in bytes (its working set: Wine reports no private usage).
std::int64_t memoryBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<std::int64_t>(counters.WorkingSetSize);
}

// Where WinHTTP does not bound a response head (Wine), it reads the head into this process's
// memory, several times its size: that memory is our count of it. Growth beyond this while a head
// comes is a head far past maxHeadBytes, which costs WinHTTP well under a megabyte. The memory is
// the whole process's, so each request open beside the watched one adds a bound of its own.
constexpr std::int64_t headMemoryBound = 8 << 20;
constexpr auto headWatchEvery = std::chrono::milliseconds(20);

}  // namespace

struct Client::Transport {
    Internet session;
    DWORD openError = 0;
    // Requests sent and not yet closed, from every thread: each may grow the process's memory
    // while another's head is watched.
    std::atomic<int> open{0};
    // Set once a response came over HTTP/2.
    std::atomic<bool> multiplexed{false};

    Transport() {
        // Asynchronous: the worker never blocks inside WinHTTP, so that every limit is its own wait.
        session = Internet(WinHttpOpen(L"VorKalimet/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
        // Before Windows 8.1 there is no automatic proxy: take the configured one.
        if (!session.valid()) {
            session =
                Internet(WinHttpOpen(L"VorKalimet/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
        }
        if (session.valid() &&
            WinHttpSetStatusCallback(session.get(), onStatus,
                                     WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            openError = GetLastError();
            session.reset();
            return;
        }
        if (!session.valid()) {
            openError = GetLastError();
            return;
        }
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        // HTTP/2 where the system offers it (Windows 10 1607 and later); a system that refuses the
        // option (older ones, Wine) stays on HTTP/1.1.
        DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
};

// The request handle belongs to the worker alone: only the worker calls WinHTTP with it, and it
// forgets the handle in the same step that closes it, so no call can meet a closed handle value.
struct Response::State {
    std::shared_ptr<Client::Transport> transport;
    Request request;
    std::chrono::nanoseconds limit{};
    std::chrono::nanoseconds stallWindow{};
    Clock::time_point deadline;
    Internet connection;
    Internet handle;
    ExchangeRef exchange;
    detail::StallClock stall{std::chrono::seconds(60)};
    Clock::duration lastWait{};
    // While the head is under way, where WinHTTP does not bound it itself: the process's own
    // memory when it began.
    std::optional<std::int64_t> watchedHeadFrom;
    bool counted = false;      // among the transport's open requests
    bool headBounded = false;  // WinHTTP itself bounds the head
    DWORD lastError = 0;       // the system's code of the last operation's failure, if any
    ConnectionSocket socket;

    detail::Head head;
    bool expectBody = true;
    std::int64_t contentLength = -1;
    std::int64_t rawRead = 0;
    DWORD available = 0;
    bool rawEnded = false;
    std::optional<base::Error> failed;  // a failure of the body, repeated to every later read

    bool gzip = false;
    bool inflating = false;
    bool inflated = false;
    z_stream z{};
    std::string compressed;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (counted) --transport->open;
        // No operation is under way here: each one ends in its completion or in abandon(). The
        // request goes before its connection.
        handle.reset();
        connection.reset();
        if (inflating) inflateEnd(&z);
    }

    base::Error fail(DWORD code) {
        if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) return detail::headTooLargeError(request);
        return detail::requestError(request, winhttpError(code));
    }

    // Starts one asynchronous operation and waits for its completion, at most until the deadline
    // or the end of the stall window. `start` returns FALSE when the operation failed at once, in
    // which case no completion follows. The result is the amount that the completion reports.
    template <class Start>
    base::Result<DWORD> complete(Completion completion, Start start) {
        {
            Locked guard(exchange->lock);
            exchange->pending = true;
            exchange->awaited = completion;
            exchange->error = 0;
            exchange->amount = 0;
        }
        // Not under the lock: WinHTTP may complete inside the call, on this thread.
        lastError = 0;
        if (!start()) {
            DWORD code = GetLastError();
            {
                Locked guard(exchange->lock);
                exchange->pending = false;
            }
            lastError = code;
            return std::unexpected(fail(code));
        }
        // Each wait lasts until the completion, the deadline or the end of the stall window (or the
        // next look at an unbounded head); then the rules decide whether to wait on.
        auto began = Clock::now();
        while (true) {
            auto until =
                std::min(deadline, began + std::chrono::duration_cast<Clock::duration>(stall.left()));
            if (watchedHeadFrom) until = std::min(until, Clock::now() + headWatchEvery);
            bool done = exchange->waitUntil(until, [&] { return !exchange->pending; });
            lastWait = Clock::now() - began;
            if (done) break;
            if (headOverBound()) {
                abandon();
                return std::unexpected(detail::headTooLargeError(request));
            }
            if (Clock::now() >= deadline) {
                abandon();
                return std::unexpected(detail::timeoutError(request, limit));
            }
            if (stall.stalled(lastWait, 0)) {
                abandon();
                return std::unexpected(detail::stallError(request, stallWindow));
            }
            began = Clock::now();
        }
        DWORD error, amount;
        {
            Locked guard(exchange->lock);
            error = exchange->error;
            amount = exchange->amount;
        }
        if (error != 0) {
            lastError = error;
            finish();
            return std::unexpected(fail(error));
        }
        return amount;
    }

    // Our own count of a head that WinHTTP reads without a bound.
    bool headOverBound() const {
        return watchedHeadFrom &&
               memoryBytes() - *watchedHeadFrom > headMemoryBound * std::max(1, transport->open.load());
    }

    // Counts the last wait and what it brought for the stall rule; an error when it stalled.
    base::Result<void> progress(std::int64_t received) {
        if (!stall.stalled(lastWait, received)) return {};
        abandon();
        return std::unexpected(detail::stallError(request, stallWindow));
    }

    // Ends the request during an operation that it no longer waits for: closes its handle and
    // makes sure that WinHTTP stops reading for it. Closing does not end an operation under way
    // everywhere (Wine), so the connection, which nothing will use again, is cut first.
    void abandon() {
        if (!handle.valid()) return;
        WINHTTP_CONNECTION_INFO info;
        if (connectionInfo(handle.get(), info) && socket.find(info)) socket.cut();
        handle.reset();
        rawEnded = true;
        // Should WinHTTP never report the handle closed, its reference keeps the exchange.
        exchange->waitUntil(Clock::now() + closeGrace, [&] { return exchange->closed; });
    }

    // The body is over, or failed with no operation under way: the request no longer needs its
    // handle, and a connection whose body was read whole may go back to the pool.
    void finish() {
        rawEnded = true;
        handle.reset();
    }

    // Bytes of the body as they came over the wire.
    base::Result<std::size_t> readRaw(char* buffer, std::size_t size) {
        if (rawEnded) return std::size_t{0};
        if (contentLength >= 0 && rawRead >= contentLength) {
            finish();
            return std::size_t{0};
        }
        if (available == 0) {
            auto got = complete(querying, [&] { return WinHttpQueryDataAvailable(handle.get(), nullptr); });
            if (!got) return std::unexpected(got.error());
            if (auto ok = progress(0); !ok) return std::unexpected(ok.error());
            available = *got;
            if (available == 0) return endOfBody();
        }
        DWORD want = static_cast<DWORD>(std::min<std::size_t>({size, available, exchange->buffer.size()}));
        if (contentLength >= 0)
            want = static_cast<DWORD>(std::min<std::int64_t>(want, contentLength - rawRead));
        auto got = complete(
            reading, [&] { return WinHttpReadData(handle.get(), exchange->buffer.data(), want, nullptr); });
        if (!got) return std::unexpected(got.error());
        if (auto ok = progress(*got); !ok) return std::unexpected(ok.error());
        if (*got == 0) return endOfBody();
        std::memcpy(buffer, exchange->buffer.data(), *got);
        available -= std::min(available, *got);
        rawRead += *got;
        return std::size_t{*got};
    }

    // WinHTTP reports a connection closed early as a normal end: the length tells them apart.
    base::Result<std::size_t> endOfBody() {
        finish();
        if (contentLength >= 0 && rawRead < contentLength) {
            return std::unexpected(detail::shortBodyError(request, rawRead, contentLength));
        }
        return std::size_t{0};
    }

    base::Result<std::size_t> readDecoded(char* buffer, std::size_t size) {
        if (inflated) return std::size_t{0};
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        while (true) {
            if (z.avail_in == 0 && !rawEnded) {
                compressed.resize(65536);
                auto got = readRaw(compressed.data(), compressed.size());
                if (!got) return got;
                z.next_in = reinterpret_cast<Bytef*>(compressed.data());
                z.avail_in = static_cast<uInt>(*got);
            }
            uInt before = z.avail_out;
            int status = inflate(&z, Z_NO_FLUSH);
            std::size_t produced = before - z.avail_out;
            if (status == Z_STREAM_END) {
                inflated = true;
                // The whole body has come: let its connection go back to the pool.
                if (!rawEnded && contentLength >= 0 && rawRead >= contentLength) finish();
                return produced;
            }
            if (status != Z_OK && status != Z_BUF_ERROR) {
                return std::unexpected(detail::requestError(request, "invalid gzip data in the body"));
            }
            if (produced > 0) return produced;
            if (rawEnded && z.avail_in == 0) {
                return std::unexpected(detail::requestError(request, "the gzip body ended early"));
            }
        }
    }
};

// What platform/http.cpp asks of the state.
void Response::End::operator()(State* state) const { delete state; }
const detail::Head& detail::headOf(const Response::State& state) { return state.head; }
bool detail::multiplexes(const Client::Transport& transport) { return transport.multiplexed; }

namespace {

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
    bool secure = false;
};

// UTF-16 of a part of the request; a NUL byte, which no URL, method or header field holds, fails.
base::Result<std::wstring> wideText(const Request& request, const std::string& text) {
    base::Result<std::wstring> converted = win32::wide("encode", text);
    if (!converted) return base::fail(detail::requestError(request, converted.error()));
    return converted;
}

bool crack(const std::wstring& wide, Target& target) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty()) target.path = L"/";
    // A fragment is not part of what is sent.
    if (std::size_t hash = target.path.find(L'#'); hash != std::wstring::npos) target.path.resize(hash);
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return true;
}

std::string requestHeaders(const Request& request) {
    std::string text;
    for (const Header& h : request.headers) text += h.name + ": " + h.value + "\r\n";
    // WinHTTP does not decode by itself everywhere: offer gzip and decode it here.
    if (!detail::hasHeader(request, "Accept-Encoding")) text += "Accept-Encoding: gzip\r\n";
    return text;
}

std::optional<std::wstring> queryText(HINTERNET handle, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(handle, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(handle, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

std::int64_t parseLength(const std::string& value) {
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    return std::stoll(value);
}

// Fills the head from what WinHTTP received; returns the head's size in characters.
std::int64_t readHead(Response::State& s) {
    std::int64_t headSize = 0;
    if (auto raw = queryText(s.handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
        headSize = static_cast<std::int64_t>(raw->size());
        std::string text = win32::narrow(*raw);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            detail::addHeadLine(s.head, std::string_view(text).substr(pos, end - pos));
            pos = end + 1;
        }
    }
    DWORD code = 0;
    DWORD size = sizeof code;
    if (WinHttpQueryHeaders(s.handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
        auto reason = queryText(s.handle.get(), WINHTTP_QUERY_STATUS_TEXT);
        s.head.status = static_cast<int>(code);
        s.head.statusLine =
            detail::statusLine(s.head.status, reason ? win32::narrow(*reason) : std::string());
    }
    DWORD used = 0;
    size = sizeof used;
    if (WinHttpQueryOption(s.handle.get(), WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
        (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0) {
        s.transport->multiplexed = true;
    }
    int status = s.head.status;
    s.expectBody = s.request.method != "HEAD" && status != 204 && status != 304 && status >= 200;
    bool chunked = detail::equalNoCase(s.head.header("Transfer-Encoding"), "chunked");
    if (s.expectBody && !chunked) s.contentLength = parseLength(s.head.header("Content-Length"));
    s.gzip = s.expectBody && !detail::hasHeader(s.request, "Accept-Encoding") &&
             detail::equalNoCase(s.head.header("Content-Encoding"), "gzip");
    // 16 + MAX_WBITS: a gzip wrapper, not a bare zlib stream.
    if (s.gzip) s.inflating = inflateInit2(&s.z, 16 + MAX_WBITS) == Z_OK;
    return headSize;
}

base::Error outOfMemory(const Request& request) { return detail::requestError(request, "out of memory"); }

}  // namespace

// --- Response ---

base::Result<std::size_t> Response::read(void* buffer, std::size_t size) {
    if (!state_) return base::fail("http: read on a closed response body");
    State& s = *state_;
    if (s.failed) return std::unexpected(*s.failed);
    if (size == 0 || !s.expectBody) return std::size_t{0};
    if (s.gzip && !s.inflating)
        return base::fail(detail::requestText(s.request, "cannot start the gzip decoder"));
    base::Result<std::size_t> got = std::size_t{0};
    try {
        got = s.gzip ? s.readDecoded(static_cast<char*>(buffer), size)
                     : s.readRaw(static_cast<char*>(buffer), size);
    } catch (const std::bad_alloc&) {
        got = std::unexpected(outOfMemory(s.request));
    }
    if (!got) {
        s.failed = got.error();
        s.finish();
    }
    return got;
}

// --- Client ---

Client::Client(ClientOptions options) : transport_(std::make_shared<Transport>()), options_(options) {}

namespace {

// Sends that the tests make fail as Wine's TLS provider does now and then.
std::atomic<int> handshakesToFail{0};

// A new request on a new connection handle, sent; the head is not yet asked for. The failure's
// own code stays in the state's lastError.
base::Result<void> openAndSend(Response::State& s, const Target& target, const std::wstring& method,
                               const std::wstring& headers) {
    // Each request handle has an exchange of its own: a late completion for an earlier one cannot
    // reach the operations of this one.
    s.exchange = std::make_shared<Exchange>();
    s.rawEnded = false;
    s.connection = Internet(WinHttpConnect(s.transport->session.get(), target.host.c_str(), target.port, 0));
    if (!s.connection.valid()) return std::unexpected(s.fail(GetLastError()));
    s.handle = Internet(WinHttpOpenRequest(s.connection.get(), method.c_str(), target.path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!s.handle.valid()) return std::unexpected(s.fail(GetLastError()));
    // From here on the exchange stays for WinHTTP's reports until it reports the handle closed.
    DWORD_PTR context = exchanges().add(s.exchange);
    if (!WinHttpSetOption(s.handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        DWORD code = GetLastError();
        exchanges().remove(context);
        return std::unexpected(s.fail(code));
    }

    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(s.handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Windows ends a larger head with ERROR_WINHTTP_HEADER_SIZE_OVERFLOW. Wine takes the option
    // without honouring it, and cannot read it back: there the head is watched while it comes, and
    // its size is checked once it has come.
    DWORD headLimit = static_cast<DWORD>(maxHeadBytes);
    WinHttpSetOption(s.handle.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headLimit, sizeof headLimit);
    DWORD headLimitSet = 0;
    DWORD size = sizeof headLimitSet;
    s.headBounded =
        WinHttpQueryOption(s.handle.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headLimitSet, &size) &&
        headLimitSet == headLimit;
    // WinHTTP's own per-call limits lie past the overall one: the waits here always speak first.
    int perCall = static_cast<int>(limitMillis(s.limit + std::chrono::seconds(1)));
    WinHttpSetTimeouts(s.handle.get(), 0, perCall, perCall, perCall);

    // The tests' seam: the send fails as Wine's TLS provider makes it fail, before anything goes out.
    if (handshakesToFail.load() > 0 && handshakesToFail.fetch_sub(1) > 0) {
        s.lastError = static_cast<DWORD>(SEC_E_INTERNAL_ERROR);
        return std::unexpected(s.fail(s.lastError));
    }
    // Wine may read the head before it reports the send complete: the watch begins here.
    if (!s.headBounded) s.watchedHeadFrom = memoryBytes();
    auto sent = s.complete(sending, [&] {
        return WinHttpSendRequest(s.handle.get(),
                                  headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, context);
    });
    if (!sent) return std::unexpected(sent.error());
    return {};
}

// A send that failed inside the TLS library itself, before the request went out: the library's
// work (credentials, handshake, encryption) comes before any byte of the request, so nothing
// reached the server, and a new connection may be tried. Wine's TLS provider fails so, now and
// then, when several requests set up TLS at once (its table of handles is not safe for that). A
// verdict on the server's certificate has codes of its own and is never tried again.
bool failedBeforeSending(const Response::State& s) {
    return s.lastError == static_cast<DWORD>(SEC_E_INTERNAL_ERROR);
}

base::Result<Response> sendRequest(const std::shared_ptr<Client::Transport>& transport,
                                   const ClientOptions& options, const Request& request) {
    detail::Access::State s(new Response::State);
    s->deadline = Clock::now() + options.timeout;
    s->transport = transport;
    ++transport->open;
    s->counted = true;
    s->request = request;
    s->limit = options.timeout;
    s->stallWindow = options.stallWindow;
    s->stall = detail::StallClock(options.stallWindow);
    if (!transport->session.valid()) return std::unexpected(s->fail(transport->openError));

    base::Result<std::wstring> url = wideText(request, request.url);
    if (!url) return std::unexpected(url.error());
    Target target;
    if (!crack(*url, target)) return std::unexpected(s->fail(GetLastError()));
    base::Result<std::wstring> method = wideText(request, request.method);
    if (!method) return std::unexpected(method.error());
    base::Result<std::wstring> headers = wideText(request, requestHeaders(request));
    if (!headers) return std::unexpected(headers.error());

    base::Result<void> sent = openAndSend(*s, target, *method, *headers);
    if (!sent && failedBeforeSending(*s)) {
        // The request goes before its connection, as always.
        s->handle.reset();
        s->connection.reset();
        sent = openAndSend(*s, target, *method, *headers);
    }
    if (!sent) return std::unexpected(sent.error());
    if (auto ok = s->progress(0); !ok) return std::unexpected(ok.error());
    auto received = s->complete(receiving, [&] { return WinHttpReceiveResponse(s->handle.get(), nullptr); });
    if (!received) return std::unexpected(received.error());
    s->watchedHeadFrom.reset();
    std::int64_t headSize = readHead(*s);
    if (headSize > maxHeadBytes) {
        s->finish();
        return std::unexpected(detail::headTooLargeError(request));
    }
    if (auto ok = s->progress(headSize); !ok) return std::unexpected(ok.error());
    if (!s->expectBody) s->finish();
    return detail::Access::response(std::move(s));
}

}  // namespace

int testing::failHandshakesInside(int count) { return handshakesToFail.exchange(count); }

base::Result<Response> Client::send(const Request& request) const {
    try {
        return sendRequest(transport_, options_, request);
    } catch (const std::bad_alloc&) {
        return std::unexpected(outOfMemory(request));
    }
}

}  // namespace platform::http
