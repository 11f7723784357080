// The fill with several files in flight: requests that really overlap, the outcome of the fill of
// one file after the other when several fail, a vanished object amid other downloads, one object
// at two paths, stopped downloads kept as prefixes and resumed, progress from one thread at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "tests/support/scripted_server.h"
#include "update/installer.h"

namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using testsupport::GameFile;
using testsupport::Progress;
using testsupport::Published;
using testsupport::Reply;
using testsupport::sorted;

// The executable and `count` data files of `size` bytes each, every one of its own content.
std::vector<GameFile> gameOf(int count, std::size_t size) {
    std::vector<GameFile> files{{"Vor Kalimet.exe", "the game itself"}};
    for (int i = 0; i < count; ++i) {
        std::string content = "file " + std::to_string(i) + ":";
        content.resize(size, static_cast<char>('a' + i % 26));
        files.push_back({"data/file-" + std::to_string(i) + ".bin", content});
    }
    return files;
}

std::int64_t totalOf(const std::vector<GameFile>& files) {
    std::int64_t total = 0;
    for (const GameFile& f : files) total += static_cast<std::int64_t>(f.content.size());
    return total;
}

// How many requests the server holds open at once, each held until `want` are open together or
// a wait has run out, and none after that; a fill of one file after the other never gets past one.
class Overlap {
public:
    explicit Overlap(std::size_t want) : want_(want) {}

    void enter() {
        std::unique_lock guard(lock_);
        ++open_;
        most_ = std::max(most_, open_);
        changed_.notify_all();
        if (!over_ && !changed_.wait_for(guard, 10s, [&] { return open_ >= want_ || over_; })) {
            changed_.notify_all();
        }
        // Once reached, or waited for in vain, nobody waits any more.
        over_ = true;
        --open_;
    }

    std::size_t most() {
        std::lock_guard guard(lock_);
        return most_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t want_;
    std::size_t open_ = 0;
    std::size_t most_ = 0;
    bool over_ = false;
};

class InFlight : public ::testing::Test {
protected:
    update::installer online(unsigned inFlight = 8) const {
        update::installer engine = testsupport::makeInstaller(root, server.baseURL(), log);
        engine.inFlight = inFlight;
        return engine;
    }
    std::string slot(char letter) const { return update::paths::slotFolder(root, letter); }
    std::string partial(const GameFile& f) const {
        return update::paths::partial(root, testsupport::shaOf(f.content));
    }

    void expectInstalled(char letter, const Published& release) {
        EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), std::string(1, letter));
        for (const GameFile& f : release.files) {
            EXPECT_EQ(testsupport::contentOf(testsupport::at(slot(letter), f.path)), f.content) << f.path;
        }
    }

    std::string root = testsupport::scratchFolder("in-flight");
    testsupport::DownloadServer server;
    testsupport::ReportLog log;
};

TEST_F(InFlight, RequestsOverlapUpToTheBound) {
    const Published game = testsupport::publish(gameOf(12, 4096), 1);
    server.offer(game);
    Overlap overlap(8);
    server.onObject([&](const testsupport::ReceivedRequest&, const std::string&) -> std::optional<Reply> {
        overlap.enter();
        return std::nullopt;
    });

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(overlap.most(), 8u);
    expectInstalled('a', game);
}

// Each transfer in flight keeps its connection for the next: no more connections than transfers
// at once (and the record's), however many objects.
TEST_F(InFlight, ConnectionsAreKeptForTheNextObjects) {
    const Published game = testsupport::publish(gameOf(60, 4096), 1);
    server.offer(game);

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    std::set<int> connections;
    for (const testsupport::ReceivedRequest& r : server.scripted().requests())
        connections.insert(r.connection);
    EXPECT_LE(connections.size(), 9u);
    EXPECT_EQ(server.objectRequests().size(), game.files.size());
}

// The later file fails first; the fill of one file after the other would have met the earlier
// file's failure first, so that is the one reported.
TEST_F(InFlight, TheEarliestFailingFileInReleaseOrderIsReported) {
    const std::vector<GameFile> files = gameOf(6, 4096);
    const Published game = testsupport::publish(files, 1);
    server.offer(game);
    const std::string earlier = testsupport::shaOf(files[2].content);
    const std::string later = testsupport::shaOf(files[5].content);
    std::mutex lock;
    std::condition_variable answered;
    bool laterAnswered = false;
    server.onObject([&](const testsupport::ReceivedRequest&, const std::string& sha) -> std::optional<Reply> {
        if (sha == later) {
            {
                std::lock_guard guard(lock);
                laterAnswered = true;
            }
            answered.notify_all();
            return Reply::status("HTTP/1.1 500 Internal Server Error", "broken");
        }
        if (sha == earlier) {
            std::unique_lock guard(lock);
            answered.wait_for(guard, 10s, [&] { return laterAnswered; });
            guard.unlock();
            // Time for the engine to meet the later failure before this one.
            std::this_thread::sleep_for(300ms);
            return Reply::status("HTTP/1.1 503 Service Unavailable", "busy");
        }
        return std::nullopt;
    });

    const base::Result<std::string> result = online().run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "download failed (503 Service Unavailable)");
    EXPECT_TRUE(laterAnswered) << "the later file was never asked for while the earlier one was open";
    EXPECT_EQ(server.indexRequests(), 1);
    EXPECT_FALSE(testsupport::exists(update::paths::active(root)));
}

// An object gone in the middle of downloads in flight: one more attempt with the fresh record,
// which resumes or keeps what the first attempt got, and ends with nothing left over.
TEST_F(InFlight, AnObjectGoneAmidOtherDownloadsGivesOneMoreAttempt) {
    const std::vector<GameFile> files = gameOf(12, 300 * 1024);
    const Published one = testsupport::publish(files, 1);
    const Published two =
        testsupport::publish(testsupport::withFile(files, files[6].path, "a newer level"), 2);
    server.offer(one);
    const std::string vanishing = testsupport::shaOf(files[6].content);
    std::atomic<bool> replaced{false};
    server.onObject([&](const testsupport::ReceivedRequest&, const std::string& sha) -> std::optional<Reply> {
        if (sha != vanishing || replaced.exchange(true)) return std::nullopt;
        server.offer(two);
        return Reply::status("HTTP/1.1 410 Gone", "gone");
    });

    const base::Result<std::string> result = online().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(server.indexRequests(), 2);
    expectInstalled('a', two);
    for (const GameFile& f : files) EXPECT_FALSE(testsupport::exists(partial(f))) << f.path;
    const std::vector<std::string> requests = server.objectRequests();
    EXPECT_EQ(std::ranges::count(requests, vanishing), 1);
    EXPECT_EQ(std::ranges::count(requests, testsupport::shaOf("a newer level")), 1);
}

// Two paths of one object: one transfer, and a copy for the other path; never two transfers into
// one partial download.
TEST_F(InFlight, AnObjectAtTwoPathsIsDownloadedOnce) {
    std::vector<GameFile> files = gameOf(6, 600 * 1024);
    files.push_back({"data/again/file-1.bin", files[2].content});
    files.insert(files.begin() + 2, GameFile{"data/early/file-1.bin", files[2].content});
    const Published game = testsupport::publish(files, 1);
    server.offer(game);

    for (const unsigned inFlight : {1u, 8u}) {
        root = testsupport::scratchFolder("in-flight");
        const std::size_t before = server.objectRequests().size();
        const base::Result<std::string> result = online(inFlight).run();

        ASSERT_TRUE(result) << result.error().message();
        expectInstalled('a', game);
        const std::vector<std::string> requests = server.objectRequests();
        EXPECT_EQ(std::count(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                             testsupport::shaOf(files[2].content)),
                  1)
            << inFlight << " in flight";
        EXPECT_EQ(requests.size() - before, files.size() - 2) << inFlight << " in flight";
    }
}

// A failure stops the downloads after it between blocks: each keeps what reached the disk as a
// prefix of its object, and the next start resumes every one of them from its length.
TEST_F(InFlight, StoppedDownloadsKeepTheirPrefixAndTheNextStartResumesEach) {
    const std::vector<GameFile> files = gameOf(5, 2 << 20);
    const Published game = testsupport::publish(files, 1);
    server.offer(game);
    // The server's threads may still answer after a failed check has ended the test: what they
    // use is their own.
    struct Script {
        std::vector<GameFile> files;
        std::string root;
        std::atomic<bool> broken{true};
    };
    auto script = std::make_shared<Script>();
    script->files = files;
    script->root = root;
    server.onObject([script](const testsupport::ReceivedRequest& r,
                             const std::string& sha) -> std::optional<Reply> {
        if (!script->broken) return std::nullopt;
        const std::vector<GameFile>& all = script->files;
        if (sha == testsupport::shaOf(all[1].content)) {
            // Fails once the later downloads have some of their bytes on disk.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            auto started = [&] {
                return std::ranges::all_of(all.begin() + 2, all.end(), [&](const GameFile& f) {
                    const base::Result<fs::Info> info =
                        fs::linkStatus(update::paths::partial(script->root, testsupport::shaOf(f.content)));
                    return info && info->size > 0;
                });
            };
            while (!started() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            return Reply::status("HTTP/1.1 503 Service Unavailable", "busy");
        }
        for (const GameFile& f : all) {
            if (testsupport::shaOf(f.content) == sha && f.content.size() > 4096) {
                return testsupport::rangeReply(r, f.content).trickle(64 * 1024, 20ms);
            }
        }
        return std::nullopt;
    });

    const base::Result<std::string> failed = online().run();

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "download failed (503 Service Unavailable)");
    std::map<std::string, std::int64_t> kept;  // digest -> length of its partial download
    for (auto f = files.begin() + 2; f != files.end(); ++f) {
        const std::optional<std::string> prefix = testsupport::contentOf(partial(*f));
        ASSERT_TRUE(prefix) << f->path;
        EXPECT_GT(prefix->size(), 0u) << f->path;
        EXPECT_LT(prefix->size(), f->content.size()) << f->path << " ran to its end";
        EXPECT_EQ(*prefix, f->content.substr(0, prefix->size())) << f->path;
        kept[testsupport::shaOf(f->content)] = static_cast<std::int64_t>(prefix->size());
    }

    script->broken = false;
    const std::size_t mark = server.scripted().requests().size();
    const base::Result<std::string> resumed = online().run();

    ASSERT_TRUE(resumed) << resumed.error().message();
    expectInstalled('a', game);
    const std::vector<testsupport::ReceivedRequest> requests = server.scripted().requests();
    std::map<std::string, std::string> ranges;  // digest -> its Range on the next start
    for (std::size_t i = mark; i < requests.size(); ++i) {
        const std::string& target = requests[i].target;
        if (target.find("/objects/") != std::string::npos) {
            ranges[target.substr(target.rfind('/') + 1)] = requests[i].header("Range");
        }
    }
    for (const auto& [sha, length] : kept) {
        EXPECT_EQ(ranges[sha], "bytes=" + std::to_string(length) + "-") << sha;
    }
}

// Reports leave the fill one at a time, count only what is done, never go back, and reach the
// total with the last block.
TEST_F(InFlight, ProgressComesFromOneThreadAtATimeAndNeverGoesBack) {
    const std::vector<GameFile> files = gameOf(16, 700 * 1024);
    const Published game = testsupport::publish(files, 1);
    server.offer(game);
    std::atomic<int> inside{0};
    std::atomic<int> overlapping{0};
    std::mutex lock;
    std::vector<Progress> reports;
    update::installer engine = online();
    engine.report = [&](const std::string& text, std::int64_t done, std::int64_t total) {
        if (inside.fetch_add(1) != 0) ++overlapping;
        {
            std::lock_guard guard(lock);
            reports.push_back({text, done, total});
        }
        std::this_thread::sleep_for(100us);
        inside.fetch_sub(1);
    };

    const base::Result<std::string> result = engine.run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(overlapping.load(), 0);
    const std::int64_t total = totalOf(files);
    std::int64_t last = 0;
    std::size_t downloading = 0;
    for (const Progress& p : reports) {
        if (p.text != "Downloading") continue;
        ++downloading;
        EXPECT_GE(p.done, last);
        EXPECT_LE(p.done, total);
        EXPECT_EQ(p.total, total);
        last = p.done;
    }
    EXPECT_EQ(last, total);
    // At least one report per file, as many as the blocks that reached the disk.
    EXPECT_GE(downloading, files.size());
}

// The requests of a fill in flight are those of the fill of one file after the other, header for
// header, partial downloads resumed from their lengths included; only their order may differ.
TEST_F(InFlight, SendsTheSameRequestsAsOneFileAfterTheOther) {
    const std::vector<GameFile> files = gameOf(10, 100 * 1024);
    const Published game = testsupport::publish(files, 1);
    server.offer(game);
    auto requestsOf = [&](unsigned inFlight) {
        root = testsupport::scratchFolder("in-flight");
        testsupport::writeAt(root, fs::baseName(partial(files[3])), files[3].content.substr(0, 1000));
        testsupport::writeAt(root, fs::baseName(partial(files[7])), files[7].content.substr(0, 77777));
        const std::size_t mark = server.scripted().requests().size();
        const base::Result<std::string> result = online(inFlight).run();
        EXPECT_TRUE(result) << result.error().message();
        std::vector<std::string> seen;
        const std::vector<testsupport::ReceivedRequest> requests = server.scripted().requests();
        for (std::size_t i = mark; i < requests.size(); ++i) {
            std::string line = requests[i].method + " " + requests[i].target;
            for (const auto& [name, value] : requests[i].headers) line += "\n" + name + ": " + value;
            seen.push_back(line);
        }
        return sorted(seen);
    };

    const std::vector<std::string> alone = requestsOf(1);
    const std::vector<std::string> together = requestsOf(8);

    EXPECT_EQ(together, alone);
    EXPECT_EQ(alone.size(), files.size() + 1);
    EXPECT_EQ(std::ranges::count_if(
                  alone, [](const std::string& r) { return r.find("\nRange: ") != std::string::npos; }),
              2);
}

}  // namespace
