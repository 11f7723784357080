#pragma once
// The installer engine: the update context, the data folder's paths, the file primitives, the
// release sources, object download, slot inspection and the update attempt.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "update/release.h"

namespace update {

// The progress callback: (text, done, total).
using Report = std::function<void(const std::string& text, std::int64_t done, std::int64_t total)>;

// Every place in the data folder, formed in one place.
namespace paths {
std::string lock(const std::string& root);                              // "session.lock"
std::string marker(const std::string& root);                            // "display-initialized"
std::string active(const std::string& root);                            // "active"
std::string record(const std::string& root, char slot);                 // "a.vk", "b.vk"
std::string slotFolder(const std::string& root, char slot);             // "game-a", "game-b"
std::string partial(const std::string& root, std::string_view sha256);  // "<sha256>.part"
std::string gameExecutable(const std::string& slotFolder);              // slot folder + "Vor Kalimet.exe"
}  // namespace paths

// True when the file holds exactly `Size` bytes whose SHA-256 digest text equals `SHA256`.
bool matches(const std::string& path, const entry& e);
// Replaces the file at `path` with `bytes` in one step, through a flushed temporary "write-*".
base::Status store(const std::string& path, std::string_view bytes);
// Copies `from` to `to`, creating or emptying `to` (0666).
base::Status copyFile(const std::string& from, const std::string& to);
// Copies `from` to the file `name` of a held folder: what stands at the name goes first and a new
// file is made (0666), so that no link or hard link planted there is ever written through.
base::Status copyInto(const std::string& from, const platform::fs::Folder& folder, std::string_view name);

// The one error value of a download whose object is gone from the server.
extern const base::Error errReleaseChanged;

// The error of a download that the fill stopped because an earlier file had already failed.
extern const base::Error errTransferStopped;

// One download's part in a fill: where its progress goes, and whether it is still wanted.
struct Transfer {
    // The bytes of the object already on disk when the download starts: counted, not reported.
    std::function<void(std::int64_t bytes)> found;
    // Each block as it reaches the file: counted and reported as "Downloading".
    std::function<void(std::int64_t bytes)> received;
    // Checked before the request and between blocks; true ends the download, its prefix kept.
    std::function<bool()> stopped;
    // Local files that may hold chunks of the object: older versions of the same file.
    std::vector<std::string> sources;
};

// What `index` read: the body as received, and the reading's error if any.
struct IndexResult {
    std::string bytes;
    std::optional<base::Error> error;
};

// What `local` read: the record's bytes (none on a read failure), the verified release (none
// on any failure) and the error.
struct LocalResult {
    std::string bytes;
    std::optional<release> verified;
    std::optional<base::Error> error;
};

// The record of `slot` in the data folder `root`, read and verified with `key`.
LocalResult localRecord(const std::string& root, const platform::crypto::PublicKey& key, char slot);

// The pointer's slot letter, or none when there is no pointer file at all; read within its bound,
// and a link, pipe or device refused.
base::Result<std::optional<char>> readPointer(const std::string& root);

// Tidies one slot folder against its record (or none) and a keep set of path keys (or none).
base::Status inspect(const std::string& folder, const release* record,
                     const std::unordered_set<std::string>* keep);

// The most files that the fill places at once, unless a context says otherwise.
inline constexpr unsigned defaultInFlight = 8;
// The same once the client's requests go as streams of one connection (HTTP/2): the streams that
// nginx allows on one connection by default. Over a 50 ms link, 1,100 files of 4 KiB took 4.4 s with
// 16, 2.4 s with 32, 1.6 s with 64 and 1.4 s with 128 (curl multiplexing them: 1.0 s).
inline constexpr unsigned defaultInFlightStreams = 128;

// The update context, made once and only read afterwards.
struct installer {
    std::string root;     // the data folder
    std::string baseURL;  // absolute, its path ends in "/windows/"
    platform::crypto::PublicKey key;
    platform::http::Client client;
    Report report;
    // The whole exchange of `index`; being offline must not hold up the start of the installed game.
    std::chrono::nanoseconds recordTimeout = std::chrono::seconds(10);
    // The most files that the fill places at once. Eight connections to one server stay within
    // what CDNs accept from one client, and eight transfers in flight cut the waiting for small
    // objects, one round trip each, to an eighth. One gives the fill of one file after the other,
    // with a fixed order of writes.
    unsigned inFlight = defaultInFlight;
    // The most files in flight once the server is known to take requests as streams of one
    // connection (HTTP/2): they cost no connection each, and small objects then wait for far fewer
    // round trips. Past it, the fill waits on the disk rather than the link. Ignored when inFlight is 1.
    unsigned inFlightStreams = defaultInFlightStreams;

    IndexResult index() const;
    LocalResult local(char slot) const;
    base::Status fetch(const entry& e, const std::string& destination, std::int64_t doneBefore,
                       std::int64_t total) const;
    // The same download, its progress and its end in the hands of the fill.
    base::Status fetch(const entry& e, const std::string& destination, const Transfer& transfer) const;
    // The path of the game executable of the active slot after the attempt.
    base::Result<std::string> attempt() const;
    base::Result<std::string> run() const;
};

}  // namespace update
