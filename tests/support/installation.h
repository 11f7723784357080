#pragma once
// Installations for engine tests: releases published at test time, a download server that serves
// them (scripted, or a folder for a static server), data folders with slots, installers that
// record their progress, and snapshots of folder trees to show what an attempt wrote.
//
//     testsupport::Published one = testsupport::publish(testsupport::sampleGame(), 1);
//     testsupport::DownloadServer server;
//     server.offer(one);
//     testsupport::ReportLog log;
//     update::installer engine = testsupport::makeInstaller(root, server.baseURL(), log);
//     auto exe = engine.run();
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/http.h"
#include "tests/support/releases.h"
#include "tests/support/scripted_server.h"
#include "update/chunks.h"
#include "update/installer.h"

namespace testsupport {

// One call of the progress callback.
struct Progress {
    std::string text;
    std::int64_t done = 0;
    std::int64_t total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};
void PrintTo(const Progress& p, std::ostream* out);

// Records every report of an installer made with it; copies share the record.
class ReportLog {
public:
    ReportLog();
    update::Report callback() const;
    std::vector<Progress> reports() const;
    void clear();
    // Runs on every report, after it is recorded, on the reporting task: a test's look at the data
    // folder at that moment, or a change to it.
    void onReport(std::function<void(const Progress&)> hook);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A release as the publisher put it out: its files, the signed record, the verified release.
struct Published {
    std::vector<GameFile> files;
    std::string record;
    update::release verified;
    std::map<std::string, std::string> lists;  // chunk indexes and packs by digest, served as objects
};
Published publish(std::vector<GameFile> files, std::int64_t build);
// The same with a chunk index named for every file from the publisher's threshold on, and its
// pack beside it, as vk-release publish writes them.
Published publishWithLists(std::vector<GameFile> files, std::int64_t build);

// A chunk list of version 1 of a content, as publishers before the index wrote it.
std::string chunkListOf(std::string_view content);

// The publisher's chunk index and pack of a content.
update::chunks::TwoLevel chunkIndexOf(std::string_view content);

// The digest text of a content.
std::string shaOf(std::string_view content);

// A download server over the scripted server: "/windows/current.vk" holds the offered record,
// "/windows/objects/<sha>" every object ever offered, honouring ranges; anything else is 404.
// A hook may answer an object request first (return none to let the server answer).
class DownloadServer {
public:
    using ObjectHook = std::function<std::optional<Reply>(const ReceivedRequest&, const std::string& sha)>;

    DownloadServer();
    std::string baseURL() const;
    ScriptedServer& scripted() { return server_; }

    // Makes `release` current and adds its objects.
    void offer(const Published& release);
    // Serves any record bytes as "current.vk" (a tampered one, say).
    void offerRecord(std::string record);
    // Answers "current.vk" with this reply instead of the record.
    void failIndex(Reply reply);
    void onObject(ObjectHook hook);

    // The digests of the object requests, and the number of record requests, so far.
    std::vector<std::string> objectRequests() const;
    int indexRequests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    ScriptedServer server_;
};

// Writes the server folder a static server serves below "/": "windows/current.vk" and
// "windows/objects/<sha>" for each file.
void writeServerFolder(const std::string& folder, const Published& release);

// A slot as an update leaves it: the record and every file in "game-<slot>".
void writeSlot(const std::string& root, char slot, const Published& release);
// A file below `folder` at a release path, with its folders.
void writeAt(const std::string& folder, const std::string& releasePath, const std::string& content);
// The platform path of a release path below `folder`.
std::string at(const std::string& folder, const std::string& releasePath);
// The content of a file, or none when it cannot be read.
std::optional<std::string> contentOf(const std::string& path);
bool exists(const std::string& path);

// The installer a start would build, over `root` and `baseURL`, with the test key.
update::installer makeInstaller(const std::string& root, const std::string& baseURL, const ReportLog& log,
                                platform::http::Client client = platform::http::Client());

// The texts in sorted order: for digests of transfers that finish in no fixed order.
std::vector<std::string> sorted(std::vector<std::string> texts);

// A folder tree: each item by its '/'-separated relative path, with its content (files) and
// last write time. Compared before and after an operation, it shows every write: ageTree first
// gives every file an old time, so that even a rewrite with the same bytes shows.
struct TreeItem {
    bool folder = false;
    std::string content;
    std::filesystem::file_time_type written;
    friend bool operator==(const TreeItem&, const TreeItem&) = default;
};
using Tree = std::map<std::string, TreeItem>;
Tree snapshot(const std::string& folder);
void ageTree(const std::string& folder);
// The names of the items that differ between two trees (added, removed or changed).
std::vector<std::string> changes(const Tree& before, const Tree& after);

// The folders in `root` whose names begin with `prefix`.
std::vector<std::string> foldersStartingWith(const std::string& root, const std::string& prefix);

// An address where nothing listens, as an offline start sees the server.
std::string offlineBaseURL();

}  // namespace testsupport
