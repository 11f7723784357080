/*
 * Plays both ends of an update in a test: it builds signed releases in memory, serves them or
 * writes them to disk, and records what an installer reports and changes. A Published keeps files,
 * record and chunk lists together; DownloadServer::offer stores the contents under their digests,
 * where State::answer looks them up. ReportLog and DownloadServer each keep their data in a State
 * behind a mutex, shared with the callback they register, so test code and callbacks may run at
 * the same time. To show writes, a test calls ageTree, takes a snapshot, runs the operation, takes
 * another and passes both to changes.
 */
#include "tests/support/installation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "update/chunks.h"

namespace testsupport {

namespace {

namespace fs = platform::fs;

// Aborts the whole test program instead of failing one test, since a broken set-up would make
// later results meaningless. The message is flushed first because abort need not flush streams.
[[noreturn]] void stop(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "testsupport: %s: %s\n", what.c_str(), why.c_str());
    std::fflush(stderr);
    std::abort();
}

void take(const base::Status& status, const std::string& what) {
    if (!status) stop(what, status.error().message());
}

// UTF-8 text as a std::filesystem path on either target (MinGW would read a char string in the
// ANSI code page).
std::filesystem::path u8(const std::string& path) {
    // The bytes are copied into char8_t, the type that makes std::filesystem read them as UTF-8.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

constexpr std::string_view indexTarget = "/windows/current.vk";
constexpr std::string_view objectPrefix = "/windows/objects/";

}  // namespace

void PrintTo(const Progress& p, std::ostream* out) {
    *out << "{\"" << p.text << "\", " << p.done << ", " << p.total << "}";
}

// Owned jointly by the log, its copies and every callback made from it, so an installer may still
// report after the ReportLog itself is gone.
struct ReportLog::State {
    std::mutex lock;
    std::vector<Progress> reports;
    std::function<void(const Progress&)> hook;
};

ReportLog::ReportLog() : state_(std::make_shared<State>()) {}

update::Report ReportLog::callback() const {
    return [state = state_](const std::string& text, std::int64_t done, std::int64_t total) {
        // The hook is copied under the lock and called after it is released. It may therefore call
        // reports(), clear() or onReport() on the same log, which would deadlock on this
        // non-recursive mutex if the lock were still held.
        std::function<void(const Progress&)> hook;
        {
            std::lock_guard guard(state->lock);
            state->reports.push_back({text, done, total});
            hook = state->hook;
        }
        if (hook) hook(Progress{text, done, total});
    };
}

std::vector<Progress> ReportLog::reports() const {
    std::lock_guard guard(state_->lock);
    return state_->reports;
}

void ReportLog::onReport(std::function<void(const Progress&)> hook) {
    std::lock_guard guard(state_->lock);
    state_->hook = std::move(hook);
}

void ReportLog::clear() {
    std::lock_guard guard(state_->lock);
    state_->reports.clear();
}

Published publish(std::vector<GameFile> files, std::int64_t build) {
    // The entries are taken from the files before the files are moved away. Record and verified
    // release both come from the same fields, so they cannot disagree.
    BodyFields fields{.files = entriesOf(files), .build = build};
    Published out{.files = std::move(files), .record = signedRelease(fields), .verified = releaseOf(fields)};
    return out;
}

namespace {
// Runs the whole content through the cutter, whose callback collects a length and a digest per
// chunk. The list is complete only after finish(), so it must not be read earlier.
std::vector<update::chunks::Cut> cutsOf(std::string_view content) {
    std::vector<update::chunks::Cut> cuts;
    update::chunks::Cutter cutter(update::chunks::defaultSizes,
                                  [&](std::uint32_t length, const platform::crypto::Digest& digest) {
                                      cuts.push_back({length, digest});
                                  });
    cutter.update(content.data(), content.size());
    cutter.finish();
    return cuts;
}
}  // namespace

std::string chunkListOf(std::string_view content) {
    return update::chunks::encode(update::chunks::defaultSizes, static_cast<std::int64_t>(content.size()),
                                  cutsOf(content));
}

update::chunks::TwoLevel chunkIndexOf(std::string_view content) {
    return update::chunks::encodeTwoLevel(update::chunks::defaultSizes, update::chunks::defaultGrouping,
                                          static_cast<std::int64_t>(content.size()), cutsOf(content));
}

Published publishWithLists(std::vector<GameFile> files, std::int64_t build) {
    BodyFields fields{.files = entriesOf(files), .build = build};
    std::map<std::string, std::string> lists;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Files below the threshold keep an empty Chunks field, which releaseBody leaves out of
        // the record; a file of exactly the threshold size gets a list. Index i names the same
        // file in both vectors because entriesOf keeps the order.
        if (static_cast<std::int64_t>(files[i].content.size()) < update::chunks::threshold) continue;
        update::chunks::TwoLevel list = chunkIndexOf(files[i].content);
        fields.files[i].Chunks = shaOf(list.index);
        lists[fields.files[i].Chunks] = std::move(list.index);
        // std::move is only a cast here, so the digest in the subscript is still computed from the
        // full pack; the pack is moved out by the assignment that follows.
        lists[shaOf(list.pack)] = std::move(list.pack);
    }
    // The record is signed only now, because its body must already name the chunk indexes. The
    // files can be moved first, since the fields hold their own digests and sizes.
    return {.files = std::move(files),
            .record = signedRelease(fields),
            .verified = releaseOf(fields),
            .lists = std::move(lists)};
}

std::string shaOf(std::string_view content) {
    return platform::crypto::digestText(platform::crypto::sha256(content));
}

struct DownloadServer::State {
    mutable std::mutex lock;
    std::optional<Reply> indexFailure;
    std::string record;
    std::map<std::string, std::string> objects;
    ObjectHook hook;
    std::vector<std::string> objectRequests;
    int indexRequests = 0;

    // Answers one request from the state as it is at that moment, so a test can change the offer
    // between two requests of a running transfer.
    Reply answer(const ReceivedRequest& request) {
        std::unique_lock guard(lock);
        if (request.target == indexTarget) {
            // Counted before the failure is looked at, so a refused record request counts too.
            ++indexRequests;
            if (indexFailure) return *indexFailure;
            return Reply::ok(record);
        }
        // rfind with position 0 only tests the start of the target, so this is a prefix check.
        if (request.target.rfind(objectPrefix, 0) != 0) return Reply::status("HTTP/1.1 404 Not Found");
        const std::string sha = request.target.substr(objectPrefix.size());
        // Logged before the hook and the lookup, so requests that a hook answers or that end in
        // 404 are listed as well, and a repeated request appears again.
        objectRequests.push_back(sha);
        // The hook may change what is offered, so it runs without the lock.
        if (ObjectHook h = hook) {
            // The call goes through the copy h, so a hook may even replace itself with onObject()
            // without destroying the function that is running.
            guard.unlock();
            std::optional<Reply> hooked = h(request, sha);
            if (hooked) return *hooked;
            // Locked again before the lookup, so that an object the hook has just offered is found
            // by this same request.
            guard.lock();
        }
        auto found = objects.find(sha);
        if (found == objects.end()) return Reply::status("HTTP/1.1 404 Not Found");
        return rangeReply(request, found->second);
    }
};

DownloadServer::DownloadServer() : state_(std::make_shared<State>()) {
    // The handler holds the state and not the DownloadServer, so it does not depend on the address
    // of this object.
    server_.handle([state = state_](const ReceivedRequest& request) { return state->answer(request); });
}

std::string DownloadServer::baseURL() const { return server_.url("/windows/"); }

void DownloadServer::offer(const Published& release) {
    std::lock_guard guard(state_->lock);
    state_->record = release.record;
    // Objects are added and never removed, so files of an earlier release stay available after a
    // newer one is offered. Equal contents have equal digests and share one entry.
    for (const GameFile& f : release.files) state_->objects[shaOf(f.content)] = f.content;
    for (const auto& [sha, list] : release.lists) state_->objects[sha] = list;
}

void DownloadServer::offerRecord(std::string record) {
    std::lock_guard guard(state_->lock);
    state_->record = std::move(record);
}

void DownloadServer::failIndex(Reply reply) {
    std::lock_guard guard(state_->lock);
    // State::answer checks this before the record, and nothing clears it: a later offer() replaces
    // the record, but clients still get this reply.
    state_->indexFailure = std::move(reply);
}

void DownloadServer::onObject(ObjectHook hook) {
    std::lock_guard guard(state_->lock);
    state_->hook = std::move(hook);
}

std::vector<std::string> DownloadServer::objectRequests() const {
    std::lock_guard guard(state_->lock);
    return state_->objectRequests;
}

int DownloadServer::indexRequests() const {
    std::lock_guard guard(state_->lock);
    return state_->indexRequests;
}

void writeServerFolder(const std::string& folder, const Published& release) {
    const std::string windows = fs::join(folder, "windows");
    writeAt(windows, "current.vk", release.record);
    for (const GameFile& f : release.files) writeAt(windows, "objects/" + shaOf(f.content), f.content);
}

std::string at(const std::string& folder, const std::string& releasePath) {
    std::string native = releasePath;
    for (char& c : native) {
        if (c == '/') c = fs::separator;
    }
    return fs::join(folder, native);
}

// Replaces a file that is already there and stops the test program at the first step that fails.
// The close is checked too, as a write error may only show then.
void writeAt(const std::string& folder, const std::string& releasePath, const std::string& content) {
    const std::string path = at(folder, releasePath);
    take(fs::createFolders(fs::parent(path)), "create the folder of " + path);
    base::Result<fs::File> file = fs::open(path, fs::Mode::writeCreateTruncate);
    if (!file) stop("create " + path, file.error().message());
    take(file->write(content.data(), content.size()), "write " + path);
    take(file->close(), "close " + path);
}

void writeSlot(const std::string& root, char slot, const Published& release) {
    writeAt(root, std::string(1, slot) + ".vk", release.record);
    const std::string folder = update::paths::slotFolder(root, slot);
    // Created explicitly, so that a release without files still leaves a slot folder.
    take(fs::createFolders(folder), "create " + folder);
    writeFiles(folder, release.files);
}

std::optional<std::string> contentOf(const std::string& path) {
    base::Result<std::string> content = fs::readFile(path);
    // None means unreadable; a file that is merely empty gives an empty string.
    if (!content) return std::nullopt;
    return std::move(*content);
}

bool exists(const std::string& path) { return fs::linkStatus(path).has_value(); }

update::installer makeInstaller(const std::string& root, const std::string& baseURL, const ReportLog& log,
                                platform::http::Client client) {
    return update::installer{.root = root,
                             .baseURL = baseURL,
                             .key = testPublicKey(),
                             .client = std::move(client),
                             .report = log.callback()};
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::ranges::sort(texts);
    return texts;
}

// Walks the tree and reads every file whole into memory, so it suits small test trees. An error
// inside the walk is handed back through its status and ends the test program below, so a partial
// tree is never returned.
Tree snapshot(const std::string& folder) {
    Tree tree;
    base::Status walked = fs::walk(folder, [&](const std::string& path, const base::Result<fs::Info>& info) {
        if (!info) return base::Status(base::fail(info.error()));
        // The top folder itself is not an item; only what lies below it gets a key.
        if (path == folder) return base::Status();
        base::Result<std::string> relative = fs::relative(folder, path);
        if (!relative) return base::Status(base::fail(relative.error()));
        std::string key = *relative;
        for (char& c : key) {
            // Keys use '/' on both targets, so tests can compare them with release paths.
            if (c == '\\') c = '/';
        }
        TreeItem item{.folder = info->kind == fs::Kind::folder};
        // Folders keep a default write time and no content. A file added to a folder thus shows up
        // as that file alone, not also as a change of its folder.
        if (!item.folder) {
            base::Result<std::string> content = fs::readFile(path);
            if (!content) return base::Status(base::fail(content.error()));
            item.content = std::move(*content);
            std::error_code ignored;
            // If the time cannot be read, this form returns file_time_type::min() and the item is
            // still recorded.
            item.written = std::filesystem::last_write_time(u8(path), ignored);
        }
        tree.emplace(std::move(key), std::move(item));
        return base::Status();
    });
    if (!walked) stop("snapshot " + folder, walked.error().message());
    return tree;
}

void ageTree(const std::string& folder) {
    // 400 days back, far enough that any later write gives a visibly newer time, even where file
    // times are coarse.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto& [key, item] : snapshot(folder)) {
        if (item.folder) continue;
        std::error_code error;
        std::filesystem::last_write_time(u8(at(folder, key)), old, error);
        if (error) stop("age " + key, error.message());
    }
}

std::vector<std::string> changes(const Tree& before, const Tree& after) {
    std::vector<std::string> changed;
    for (const auto& [key, item] : before) {
        auto found = after.find(key);
        // Removed and changed items come first, added ones after, each group in key order. With a
        // and b before, and a changed b and c after, the loops give a, b, then c.
        if (found == after.end() || !(found->second == item)) changed.push_back(key);
    }
    for (const auto& [key, item] : after) {
        if (!before.contains(key)) changed.push_back(key);
    }
    return changed;
}

std::vector<std::string> foldersStartingWith(const std::string& root, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& [key, item] : snapshot(root)) {
        // A key without '/' lies directly in root: for the prefix "game-", "game-a" matches while
        // "game-a/data" does not.
        if (item.folder && key.find('/') == std::string::npos && key.rfind(prefix, 0) == 0)
            found.push_back(key);
    }
    return found;
}

std::string offlineBaseURL() { return "http://127.0.0.1:" + std::to_string(closedPort()) + "/windows/"; }

}  // namespace testsupport
