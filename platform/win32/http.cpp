// The HTTP client on WinHTTP, with zlib for gzip. One session per client (shared by its copies)
// keeps WinHTTP's connection pool. The overall time limit is a watchdog thread per request that
// closes the request handle: that ends a call blocked in WinHTTP, which per-call time-outs do not
// do reliably for a trickling body.
#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http_internal.h"

namespace platform::http {

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Our own texts for WinHTTP's codes, for systems whose winhttp.dll has no message table.
const char* winhttpText(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_OUT_OF_HANDLES:
            return "no more handles could be generated";
        case ERROR_WINHTTP_TIMEOUT:
            return "the operation timed out";
        case ERROR_WINHTTP_INTERNAL_ERROR:
            return "an internal error occurred";
        case ERROR_WINHTTP_INVALID_URL:
            return "the URL is invalid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "the URL scheme could not be recognized";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "the server name or address could not be resolved";
        case ERROR_WINHTTP_INVALID_OPTION:
            return "an invalid option value was specified";
        case ERROR_WINHTTP_OPTION_NOT_SETTABLE:
            return "the option cannot be set";
        case ERROR_WINHTTP_SHUTDOWN:
            return "the WinHTTP function support is being shut down or unloaded";
        case ERROR_WINHTTP_LOGIN_FAILURE:
            return "the login attempt failed";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "the operation was canceled";
        case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE:
            return "the type of handle supplied is incorrect for this operation";
        case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
            return "the handle is in the wrong state for this operation";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "a connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "the connection with the server was reset or terminated";
        case ERROR_WINHTTP_RESEND_REQUEST:
            return "the request must be resent";
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return "the server requires a client certificate";
        case ERROR_WINHTTP_HEADER_NOT_FOUND:
            return "the requested header could not be located";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "the server response could not be parsed";
        case ERROR_WINHTTP_INVALID_HEADER:
            return "the supplied header is invalid";
        case ERROR_WINHTTP_INVALID_QUERY_REQUEST:
            return "the request made to HttpQueryInfo is invalid";
        case ERROR_WINHTTP_HEADER_ALREADY_EXISTS:
            return "the header could not be added because it already exists";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "the redirection failed";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "an error occurred in the secure channel support";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "the server certificate is not valid or not trusted";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "the server certificate has expired";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "the server certificate name does not match";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "the server certificate was issued by an untrusted authority";
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
            return "the revocation of the server certificate could not be checked";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            return "the server certificate has been revoked";
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
            return "the server certificate is invalid";
        case ERROR_WINHTTP_AUTODETECTION_FAILED:
            return "the proxy could not be detected";
        case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
            return "too many headers in the response";
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            return "the response headers are too large";
        case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
            return "a chunk header is too large";
        case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW:
            return "the response exceeded the drain limit";
        default:
            return nullptr;
    }
}

std::string trimmedMessage(std::wstring_view text) {
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
        text.remove_suffix(1);
    }
    return narrow(text);
}

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = 0;
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    } else {
        n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    }
    std::string text;
    if (n > 0 && buffer) text = trimmedMessage(std::wstring_view(buffer, n));
    if (buffer) LocalFree(buffer);
    if (!text.empty()) return text;
    if (const char* own = winhttpText(code)) return own;
    return "error " + std::to_string(code);
}

DWORD limitMillis(std::chrono::nanoseconds limit) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    return static_cast<DWORD>(std::clamp<long long>(ms, 1, INT_MAX));
}

// Closes the request handle when the deadline passes, unless stopped before.
class Watchdog {
public:
    Watchdog() = default;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { stop(); }

    void start(std::chrono::steady_clock::time_point deadline, HINTERNET handle) {
        thread_ = std::thread([this, deadline, handle] {
            std::unique_lock guard(lock_);
            if (!wake_.wait_until(guard, deadline, [&] { return stopped_; })) {
                fired_ = true;
                WinHttpCloseHandle(handle);
            }
        });
    }

    bool fired() {
        std::lock_guard guard(lock_);
        return fired_;
    }

    // Ends the watch; true when the watchdog has closed the handle.
    bool stop() {
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace

struct Client::Transport {
    HINTERNET session = nullptr;
    DWORD openError = 0;

    Transport() {
        session = WinHttpOpen(L"VorKalimet/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
        // Before Windows 8.1 there is no automatic proxy: take the configured one.
        if (!session) {
            session = WinHttpOpen(L"VorKalimet/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
        }
        if (!session) {
            openError = GetLastError();
            return;
        }
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    }
    ~Transport() {
        if (session) WinHttpCloseHandle(session);
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
};

struct Response::State {
    std::shared_ptr<Client::Transport> transport;
    Request request;
    std::chrono::nanoseconds limit{};
    std::chrono::steady_clock::time_point deadline;
    HINTERNET connection = nullptr;
    HINTERNET handle = nullptr;
    Watchdog watchdog;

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
        bool closedByWatchdog = watchdog.stop();
        if (handle && !closedByWatchdog) WinHttpCloseHandle(handle);
        if (connection) WinHttpCloseHandle(connection);
        if (inflating) inflateEnd(&z);
    }

    base::Error fail(DWORD code) {
        if (watchdog.fired()) return detail::timeoutError(request, limit);
        std::string text = systemMessage(code);
        return detail::requestError(request, base::Error::system(code, text));
    }

    // Bounds the next blocking call by what is left of the overall limit: under Wine, closing the
    // handle does not end a call that waits on a stalled connection, its receive time-out does.
    // The margin lets the watchdog fire first, so that the failure reads as the time-out.
    void boundNextCall() {
        auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        DWORD ms = limitMillis(std::max(left, std::chrono::nanoseconds(0)) + std::chrono::milliseconds(250));
        WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
        WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
    }

    // The body is over (or failed): the request no longer needs its deadline.
    void finish() {
        rawEnded = true;
        if (!watchdog.stop()) WinHttpCloseHandle(handle);
        handle = nullptr;
    }

    // Bytes of the body as they came over the wire.
    base::Result<std::size_t> readRaw(char* buffer, std::size_t size) {
        if (rawEnded) return std::size_t{0};
        if (contentLength >= 0 && rawRead >= contentLength) {
            finish();
            return std::size_t{0};
        }
        boundNextCall();
        if (available == 0) {
            if (!WinHttpQueryDataAvailable(handle, &available)) return std::unexpected(fail(GetLastError()));
            if (available == 0) return endOfBody();
        }
        DWORD want = static_cast<DWORD>(std::min<std::size_t>({size, available, 1u << 20}));
        if (contentLength >= 0)
            want = static_cast<DWORD>(std::min<std::int64_t>(want, contentLength - rawRead));
        DWORD got = 0;
        if (!WinHttpReadData(handle, buffer, want, &got)) return std::unexpected(fail(GetLastError()));
        if (got == 0) return endOfBody();
        available -= std::min(available, got);
        rawRead += got;
        return std::size_t{got};
    }

    // WinHTTP reports a connection closed early as a normal end: the length tells them apart.
    base::Result<std::size_t> endOfBody() {
        if (watchdog.fired()) return std::unexpected(detail::timeoutError(request, limit));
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

namespace {

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
    bool secure = false;
};

bool crack(const std::string& url, Target& target) {
    std::wstring wide = widen(url);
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

std::wstring requestHeaders(const Request& request) {
    std::string text;
    for (const Header& h : request.headers) text += h.name + ": " + h.value + "\r\n";
    // WinHTTP does not decode by itself everywhere: offer gzip and decode it here.
    if (!detail::hasHeader(request, "Accept-Encoding")) text += "Accept-Encoding: gzip\r\n";
    return widen(text);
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

// Fills the head from what WinHTTP received.
void readHead(Response::State& s) {
    if (auto raw = queryText(s.handle, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
        std::string text = narrow(*raw);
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
    if (WinHttpQueryHeaders(s.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
        auto reason = queryText(s.handle, WINHTTP_QUERY_STATUS_TEXT);
        s.head.status = static_cast<int>(code);
        s.head.statusLine = detail::statusLine(s.head.status, reason ? narrow(*reason) : std::string());
    }
    int status = s.head.status;
    s.expectBody = s.request.method != "HEAD" && status != 204 && status != 304 && status >= 200;
    bool chunked = detail::equalNoCase(s.head.header("Transfer-Encoding"), "chunked");
    if (s.expectBody && !chunked) s.contentLength = parseLength(s.head.header("Content-Length"));
    s.gzip = s.expectBody && !detail::hasHeader(s.request, "Accept-Encoding") &&
             detail::equalNoCase(s.head.header("Content-Encoding"), "gzip");
    // 16 + MAX_WBITS: a gzip wrapper, not a bare zlib stream.
    if (s.gzip) s.inflating = inflateInit2(&s.z, 16 + MAX_WBITS) == Z_OK;
}

}  // namespace

// --- Response ---

Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}

int Response::status() const { return state_ ? state_->head.status : 0; }

const std::string& Response::statusLine() const {
    static const std::string none;
    return state_ ? state_->head.statusLine : none;
}

std::string Response::header(std::string_view name) const { return state_ ? state_->head.header(name) : ""; }

base::Result<std::size_t> Response::read(void* buffer, std::size_t size) {
    if (!state_) return base::fail("http: read on a closed response body");
    State& s = *state_;
    if (s.failed) return std::unexpected(*s.failed);
    if (size == 0 || !s.expectBody) return std::size_t{0};
    if (s.gzip && !s.inflating)
        return base::fail(detail::requestText(s.request, "cannot start the gzip decoder"));
    auto got = s.gzip ? s.readDecoded(static_cast<char*>(buffer), size)
                      : s.readRaw(static_cast<char*>(buffer), size);
    if (!got) {
        s.failed = got.error();
        if (s.handle) s.finish();
    }
    return got;
}

void Response::close() { state_.reset(); }

// --- Client ---

Client::Client(ClientOptions options)
    : transport_(std::make_shared<Transport>()), options_(std::move(options)) {}

base::Result<Response> Client::send(const Request& request) const {
    auto s = std::make_unique<Response::State>();
    s->deadline = std::chrono::steady_clock::now() + options_.timeout;
    s->transport = transport_;
    s->request = request;
    s->limit = options_.timeout;
    if (!transport_->session) return std::unexpected(s->fail(transport_->openError));

    Target target;
    if (!crack(request.url, target)) return std::unexpected(s->fail(GetLastError()));
    s->connection = WinHttpConnect(transport_->session, target.host.c_str(), target.port, 0);
    if (!s->connection) return std::unexpected(s->fail(GetLastError()));
    std::wstring method = widen(request.method);
    s->handle =
        WinHttpOpenRequest(s->connection, method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!s->handle) return std::unexpected(s->fail(GetLastError()));

    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(s->handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Per-call limits a little past the overall one, so that the watchdog always speaks first.
    int perCall = static_cast<int>(limitMillis(options_.timeout + std::chrono::milliseconds(250)));
    WinHttpSetTimeouts(s->handle, 0, perCall, perCall, perCall);

    s->watchdog.start(s->deadline, s->handle);
    s->boundNextCall();
    std::wstring headers = requestHeaders(request);
    if (!WinHttpSendRequest(s->handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return std::unexpected(s->fail(GetLastError()));
    }
    s->boundNextCall();
    if (!WinHttpReceiveResponse(s->handle, nullptr)) return std::unexpected(s->fail(GetLastError()));
    readHead(*s);
    if (!s->expectBody) s->finish();
    return Response(std::move(s));
}

}  // namespace platform::http
