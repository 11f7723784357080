// The HTTP client on libcurl. Every request of one client (and all its copies) runs on the client's
// one multi handle, driven by the client's own transport thread, so that requests to a server that
// speaks HTTP/2 share one connection as streams; over HTTP/1.1 each request in flight has its own
// connection, kept for the next. The caller waits for the head or reads the body from what the
// transfer has buffered; a transfer pauses above a high-water mark until its reader catches up.
// libcurl's own time-out is the overall limit; the head bound and the stall rule are counted here,
// from what the callbacks deliver and how long the caller waited for it.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/http_internal.h"
#include "platform/http_testing.h"

namespace platform::http {

namespace {

// Above this many buffered bytes the transfer pauses until the caller reads; below half of it the
// transfer goes on.
constexpr std::size_t highWater = 1 << 20;
constexpr int pollMillis = 1000;
// Idle connections that one client keeps for reuse, ample for the requests that run at once.
constexpr long keptConnections = 32;
constexpr long streamsPerConnection = 128;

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

// The multi handle and the thread that drives it. Only that thread calls libcurl on the multi
// handle or on an easy handle while it is part of it; other threads hand it their wishes through
// the queue and wake it.
struct Client::Transport {
    enum class Op { add, resume, remove };
    struct Command {
        Op op;
        Response::State* state;
    };

    std::mutex lock;  // guards the queue, the thread's start and every state's buffer and flags
    CURLM* multi = nullptr;
    // The multi handle keeps connections and names; TLS sessions are kept here, so that a new
    // connection resumes one. Easy handles join and leave it on the callers' threads: locked.
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
    std::deque<Command> queue;
    std::thread thread;
    bool stopping = false;
    std::atomic<bool> multiplexed{false};
    std::string authority;  // a PEM file of one more authority to trust: tests only

    Transport() {
        startCurl();
        share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Transport::lockShare);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Transport::unlockShare);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        multi = curl_multi_init();
        if (!multi) return;
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, keptConnections);
        // As many streams on one connection as the fill has requests in flight (nginx's default).
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, streamsPerConnection);
    }
    ~Transport() {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                stopping = true;
            }
            curl_multi_wakeup(multi);
            thread.join();
        }
        if (multi) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Transport*>(self)->shareLocks[data].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* self) {
        static_cast<Transport*>(self)->shareLocks[data].unlock();
    }

    // Queues a command and wakes the thread, started on the first; false when it cannot start.
    // The caller holds the lock (`held`).
    bool post(std::unique_lock<std::mutex>& held, Op op, Response::State* state) {
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] { drive(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        queue.push_back({op, state});
        (void)held;
        curl_multi_wakeup(multi);
        return true;
    }

    // Forgets every queued command of a state that is going away.
    void forget(const Response::State* state) {
        std::erase_if(queue, [&](const Command& c) { return c.state == state; });
    }

    void drive();
    void run(const Command& command);
    void collect();
};

struct Response::State {
    std::shared_ptr<Client::Transport> transport;  // outlives the easy handle, which its thread drives
    Request request;
    std::chrono::nanoseconds limit{};
    std::chrono::nanoseconds stallWindow{};
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::condition_variable changed;  // with the transport's lock: something arrived, or the end

    // Guarded by the transport's lock from here on.
    bool inMulti = false;  // part of the multi handle: only the transport thread touches the easy handle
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
    curl_off_t got = 0, expected = -1;  // body bytes and Content-Length, taken at the end

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { release(); }

    void release() {
        if (transport && easy) {
            std::unique_lock<std::mutex> hold(transport->lock);
            transport->forget(this);
            if (inMulti) {
                transport->post(hold, Client::Transport::Op::remove, this);
                changed.wait(hold, [&] { return !inMulti; });
            }
        }
        if (easy) {
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        curl_slist_free_all(headers);
        headers = nullptr;
    }

    // The callbacks run on the transport thread, which holds the lock meanwhile.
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
            if (state->head.status >= 200) {
                state->headDone = true;
                long version = 0;
                curl_easy_getinfo(state->easy, CURLINFO_HTTP_VERSION, &version);
                if (version >= CURL_HTTP_VERSION_2_0) state->transport->multiplexed = true;
                state->changed.notify_all();
            }
        } else {
            detail::addHeadLine(state->head, line);
        }
        return size * count;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* state = static_cast<State*>(self);
        if (state->available() >= highWater) {
            state->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // What was read is dropped once it is half the buffer, so that the buffer never holds
        // much more than the high-water mark.
        if (state->offset > state->buffer.size() / 2) {
            state->buffer.erase(0, state->offset);
            state->offset = 0;
        }
        state->buffer.append(data, size * count);
        state->received += static_cast<std::int64_t>(size * count);
        state->changed.notify_all();
        return size * count;
    }

    // Waits up to a second for the transfer (never past the stall window), and feeds the wait and
    // what arrived since the last one to the stall rule.
    void wait(std::unique_lock<std::mutex>& hold, std::int64_t& seen) {
        auto started = std::chrono::steady_clock::now();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(stall.left()).count();
        auto most = std::chrono::milliseconds(std::clamp<long long>(left, 1, pollMillis));
        std::int64_t before = received;
        changed.wait_for(hold, most, [&] { return received != before || finished; });
        std::int64_t arrived = received - seen;
        seen = received;
        if (!finished && stall.stalled(std::chrono::steady_clock::now() - started, arrived)) {
            stalled = true;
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
            case CURLE_PARTIAL_FILE:
                if (expected > got) return detail::shortBodyError(request, got, expected);
                break;
            default:
                break;
        }
        return detail::requestError(request, errorText[0] ? errorText : curl_easy_strerror(result));
    }
};

void Client::Transport::drive() {
    std::unique_lock<std::mutex> hold(lock);
    while (!stopping) {
        while (!queue.empty()) {
            Command command = queue.front();
            queue.pop_front();
            run(command);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        collect();
        hold.unlock();
        curl_multi_poll(multi, nullptr, 0, pollMillis, nullptr);
        hold.lock();
    }
}

void Client::Transport::run(const Command& command) {
    Response::State& s = *command.state;
    switch (command.op) {
        case Op::add:
            if (curl_multi_add_handle(multi, s.easy) != CURLM_OK) {
                s.finished = true;
                s.result = CURLE_OUT_OF_MEMORY;
                s.changed.notify_all();
            } else {
                s.inMulti = true;
            }
            break;
        case Op::resume:
            // May deliver what the transfer held back at once, through the callbacks.
            if (s.inMulti) curl_easy_pause(s.easy, CURLPAUSE_CONT);
            break;
        case Op::remove:
            if (s.inMulti) curl_multi_remove_handle(multi, s.easy);
            s.inMulti = false;
            s.changed.notify_all();
            break;
    }
}

// Ends the transfers that curl finished, so that their connections go back for the next requests.
void Client::Transport::collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Response::State* s = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &s);
        if (!s) continue;
        s->result = message->data.result;
        curl_easy_getinfo(s->easy, CURLINFO_SIZE_DOWNLOAD_T, &s->got);
        curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &s->expected);
        curl_multi_remove_handle(multi, s->easy);
        s->inMulti = false;
        s->finished = true;
        s->changed.notify_all();
    }
}

// What platform/http.cpp asks of the state and the transport.
void Response::End::operator()(State* state) const { delete state; }
const detail::Head& detail::headOf(const Response::State& state) { return state.head; }
bool detail::multiplexes(const Client::Transport& transport) { return transport.multiplexed; }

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
    curl_easy_setopt(e, CURLOPT_PRIVATE, &s);
    if (s.transport->share) curl_easy_setopt(e, CURLOPT_SHARE, s.transport->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errorText);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limitMillis(s.limit));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "VorKalimet/1");
    // HTTP/2 where TLS offers it, and a request that starts while a connection is still being made
    // waits to learn whether it can be a stream of that one rather than open another.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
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
    std::unique_lock<std::mutex> hold(s.transport->lock);
    std::int64_t seen = s.received;
    while (s.available() == 0) {
        if (s.stalled) return std::unexpected(s.failure());
        if (s.finished) {
            if (s.result != CURLE_OK) return std::unexpected(s.failure());
            return 0;
        }
        s.wait(hold, seen);
    }
    std::size_t n = std::min(size, s.available());
    std::memcpy(buffer, s.buffer.data() + s.offset, n);
    s.offset += n;
    if (s.available() == 0) {
        s.buffer.clear();
        s.offset = 0;
    }
    if (s.paused && s.available() <= highWater / 2) {
        s.paused = false;
        s.transport->post(hold, Client::Transport::Op::resume, &s);
    }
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
    state->easy = curl_easy_init();
    if (!transport_->multi || !state->easy)
        return std::unexpected(detail::requestError(request, "out of memory"));
    configure(*state);

    std::unique_lock<std::mutex> hold(transport_->lock);
    if (!transport_->post(hold, Transport::Op::add, state.get()))
        return std::unexpected(detail::requestError(request, "cannot start the transfer thread"));
    std::int64_t seen = 0;
    while (!state->headDone && !state->over()) state->wait(hold, seen);
    if (!state->headDone) {
        if (state->stalled || state->result != CURLE_OK) return std::unexpected(state->failure());
        return std::unexpected(detail::requestError(request, "no response head"));
    }
    hold.unlock();
    return detail::Access::response(std::move(state));
}

}  // namespace platform::http
