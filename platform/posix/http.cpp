// The HTTP client on libcurl. Each request runs on its own multi handle, driven only while the
// caller waits for the head or reads the body; a share handle keeps the connections (and DNS and
// TLS sessions) of one client and all its copies, so requests reuse connections. libcurl's own
// time-out is the overall limit; the head bound and the stall rule are counted here, from what
// the callbacks deliver and how long the caller waited for it.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/http_internal.h"
#include "platform/http_testing.h"

namespace platform::http {

namespace {

// Above this many buffered bytes the transfer pauses until the caller reads.
constexpr std::size_t highWater = 1 << 20;
constexpr int pollMillis = 1000;
// Idle connections that one client keeps for reuse, ample for the requests that run at once.
constexpr long keptConnections = 32;

void startCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long limitMillis(std::chrono::nanoseconds limit) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    if (ms < 1) return 1;
    return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

}  // namespace

struct Client::Transport {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::string authority;  // a PEM file of one more authority to trust: tests only

    Transport() {
        startCurl();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Transport::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Transport() { curl_share_cleanup(share); }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Transport*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Transport*>(self)->locks[data].unlock();
    }
};

struct Response::State {
    std::shared_ptr<Client::Transport> transport;  // outlives the easy handle, which uses its share
    Request request;
    std::chrono::nanoseconds limit{};
    std::chrono::nanoseconds stallWindow{};
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};

    detail::Head head;
    bool headDone = false;
    std::int64_t headBytes = 0;  // of every head so far, interim ones included
    bool headTooLarge = false;
    std::int64_t received = 0;  // head and body bytes, for the stall rule
    detail::StallClock stall{std::chrono::seconds(60)};
    bool stalled = false;
    std::string buffer;
    std::size_t offset = 0;
    bool paused = false;
    bool finished = false;
    CURLcode result = CURLE_OK;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { release(); }

    void release() {
        if (easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (multi) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        curl_slist_free_all(headers);
        headers = nullptr;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* state = static_cast<State*>(self);
        std::string_view line(data, size * count);
        state->received += static_cast<std::int64_t>(line.size());
        state->headBytes += static_cast<std::int64_t>(line.size());
        if (state->headBytes > maxHeadBytes) {
            // Anything but the size given stops the transfer.
            state->headTooLarge = true;
            return 0;
        }
        if (line == "\r\n" || line == "\n") {
            // The end of a head; an interim (1xx) head is followed by the real one.
            if (state->head.status >= 200) state->headDone = true;
        } else {
            detail::addHeadLine(state->head, line);
        }
        return size * count;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* state = static_cast<State*>(self);
        if (state->buffer.size() - state->offset >= highWater) {
            state->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        state->buffer.append(data, size * count);
        state->received += static_cast<std::int64_t>(size * count);
        return size * count;
    }

    // Lets curl work once, waiting up to a second for the network when it has nothing to do (never
    // past the stall window), and feeds the wait to the stall rule.
    void step() {
        auto started = std::chrono::steady_clock::now();
        std::int64_t before = received;
        perform();
        if (received == before && !finished) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(stall.left()).count();
            int wait = static_cast<int>(std::clamp<long long>(left, 1, pollMillis));
            curl_multi_poll(multi, nullptr, 0, wait, nullptr);
            perform();
        }
        if (!finished && stall.stalled(std::chrono::steady_clock::now() - started, received - before)) {
            stalled = true;
        }
    }

    void perform() {
        int running = 0;
        curl_multi_perform(multi, &running);
        collect();
    }

    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                finished = true;
                result = message->data.result;
            }
        }
    }

    std::size_t available() const { return buffer.size() - offset; }

    // Whether the transfer is over: finished by curl, or given up by the stall rule.
    bool over() const { return finished || stalled; }

    base::Error failure() const {
        if (stalled) return detail::stallError(request, stallWindow);
        if (headTooLarge) return detail::headTooLargeError(request);
        switch (result) {
            case CURLE_OPERATION_TIMEDOUT:
                return detail::timeoutError(request, limit);
            case CURLE_PARTIAL_FILE: {
                curl_off_t got = 0, expected = 0;
                curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
                curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
                if (expected > got) return detail::shortBodyError(request, got, expected);
                break;
            }
            default:
                break;
        }
        return detail::requestError(request, errorText[0] ? errorText : curl_easy_strerror(result));
    }
};

// What platform/http.cpp asks of the state.
void Response::End::operator()(State* state) const { delete state; }
const detail::Head& detail::headOf(const Response::State& state) { return state.head; }

namespace {

curl_slist* headerList(const Request& request) {
    curl_slist* list = nullptr;
    for (const Header& h : request.headers) {
        // curl sends "Name;" as a header with an empty value, and drops a bare "Name:".
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl_slist_append(list, line.c_str());
    }
    return list;
}

void configure(Response::State& s) {
    CURL* e = s.easy;
    curl_easy_setopt(e, CURLOPT_URL, s.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SHARE, s.transport->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errorText);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limitMillis(s.limit));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "VorKalimet/1");
    if (s.request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (s.request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.request.method.c_str());
    }
    s.headers = headerList(s.request);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
    // A request with its own Accept-Encoding gets the body exactly as sent.
    if (!detail::hasHeader(s.request, "Accept-Encoding"))
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!s.transport->authority.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.transport->authority.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::State::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::State::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
}

}  // namespace

// --- Response ---

base::Result<std::size_t> Response::read(void* buffer, std::size_t size) {
    if (!state_) return base::fail("http: read on a closed response body");
    State& s = *state_;
    if (size == 0) return 0;
    while (s.available() == 0) {
        if (s.stalled) return std::unexpected(s.failure());
        if (s.finished) {
            if (s.result != CURLE_OK) return std::unexpected(s.failure());
            return 0;
        }
        s.buffer.clear();
        s.offset = 0;
        if (s.paused) {
            s.paused = false;
            curl_easy_pause(s.easy, CURLPAUSE_CONT);
            continue;
        }
        s.step();
    }
    std::size_t n = std::min(size, s.available());
    std::memcpy(buffer, s.buffer.data() + s.offset, n);
    s.offset += n;
    return n;
}

// --- Client ---

Client::Client(ClientOptions options) : transport_(std::make_shared<Transport>()), options_(options) {}

Client testing::trustingClient(ClientOptions options, std::string authority) {
    auto transport = std::make_shared<Client::Transport>();
    transport->authority = std::move(authority);
    return detail::Access::client(std::move(transport), options);
}

base::Result<Response> Client::send(const Request& request) const {
    detail::Access::State state(new Response::State);
    state->transport = transport_;
    state->request = request;
    state->limit = options_.timeout;
    state->stallWindow = options_.stallWindow;
    state->stall = detail::StallClock(options_.stallWindow);
    state->multi = curl_multi_init();
    state->easy = curl_easy_init();
    if (!state->multi || !state->easy) return std::unexpected(detail::requestError(request, "out of memory"));
    configure(*state);
    // The shared cache keeps the connections of every request of the client, but each multi handle
    // would let it hold only four (four per easy handle it has): with more requests at once, each
    // connection given back would close one, and the next request would connect again.
    curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, keptConnections);
    curl_multi_add_handle(state->multi, state->easy);

    while (!state->headDone && !state->over()) state->step();
    if (!state->headDone) {
        if (state->stalled || state->result != CURLE_OK) return std::unexpected(state->failure());
        return std::unexpected(detail::requestError(request, "no response head"));
    }
    return detail::Access::response(std::move(state));
}

}  // namespace platform::http
