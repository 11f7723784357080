// vk-release publish: a game folder as a signed release on a download server's folder. Objects go
// first, each under its SHA-256; the record "current.vk" goes last and in one step, so that a
// launcher never reads a record whose objects are not all there.
#include <cinttypes>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "tools/vk-release/commands.h"
#include "tools/vk-release/gamefolder.h"
#include "tools/vk-release/keyfiles.h"
#include "tools/vk-release/options.h"
#include "tools/vk-release/output.h"
#include "tools/vk-release/terminal.h"
#include "update/chunks.h"
#include "update/limits.h"
#include "update/release.h"
#include "update/verify.h"

namespace vkrelease {

namespace {

namespace fs = platform::fs;

constexpr std::string_view name = "publish";
constexpr std::size_t bufferSize = std::size_t{1} << 20;

struct Settings {
    std::string keyPath;
    std::string game;
    std::string server;
    std::int64_t build = 0;
    std::int64_t protocol = 1;
    std::int64_t minimumLauncher = 1;
    bool force = false;
    bool replaceKey = false;
    bool chunks = true;
};

struct ServerPaths {
    std::string windows;
    std::string objects;
    std::string record;
};

ServerPaths serverPaths(const std::string& server) {
    ServerPaths p;
    p.windows = fs::join(server, "windows");
    p.objects = fs::join(p.windows, "objects");
    p.record = fs::join(p.windows, "current.vk");
    return p;
}

std::expected<Settings, std::string> readSettings(std::span<const std::string> arguments) {
    auto options = parseOptions(arguments, {.required = {"--key", "--build", "--game", "--out"},
                                            .optional = {"--protocol", "--minimum-launcher"},
                                            .switches = {"--force", "--replace-key", "--no-chunks"}});
    if (!options) return std::unexpected(options.error());
    Settings s;
    s.keyPath = options->value("--key");
    s.game = options->value("--game");
    s.server = options->value("--out");
    s.force = options->has("--force");
    s.replaceKey = options->has("--replace-key");
    s.chunks = !options->has("--no-chunks");
    const std::pair<std::string_view, std::int64_t*> numbers[] = {
        {"--build", &s.build}, {"--protocol", &s.protocol}, {"--minimum-launcher", &s.minimumLauncher}};
    for (const auto& [option, field] : numbers) {
        if (!options->has(option)) continue;
        auto value = positiveNumber(options->value(option));
        if (!value)
            return std::unexpected(std::string(option) +
                                   " takes a whole number from 1 to 9223372036854775807");
        *field = *value;
    }
    if (s.minimumLauncher > update::launcherVersion) {
        return std::unexpected("--minimum-launcher " + std::to_string(s.minimumLauncher) +
                               ": the newest launcher is version " + std::to_string(update::launcherVersion) +
                               ", and no launcher could install the release");
    }
    return s;
}

// The launcher's address ends in /windows/ and publish writes below <out>/windows/, so an --out
// that is itself named windows would be served as .../windows/windows/. Refused rather than taken
// as the windows folder, so that --out always means the same folder; only a site that already
// holds such a nested folder, made on purpose, goes on.
std::optional<std::string> windowsFolderGiven(const Settings& s) {
    const std::string out = fs::clean(s.server);
    std::string last = fs::baseName(out);
    for (char& c : last) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (last != "windows") return std::nullopt;
    auto nested = fs::linkStatus(fs::join(out, "windows"));
    if (nested && nested->kind == fs::Kind::folder) return std::nullopt;
    return "--out " + s.server + " is the windows folder itself; --out takes the folder above it (" +
           fs::parent(out) + "), and publish writes its windows/ folder";
}

// A server folder inside the game folder would publish the server's own files as part of the game.
bool serverInsideGame(const Settings& s) {
    auto relative = fs::relative(s.game, s.server);
    return relative && *relative != ".." && !relative->starts_with(std::string("..") + fs::separator);
}

int reportProblems(const Settings& s, const GameFolder& folder) {
    for (const Problem& p : folder.problems) {
        if (p.path.empty()) {
            std::fprintf(stderr, "vk-release publish: %s\n", p.reason.c_str());
        } else {
            std::fprintf(stderr, "vk-release publish: \"%s\": %s\n", printable(p.path).c_str(),
                         p.reason.c_str());
        }
    }
    return failure(name, std::to_string(folder.problems.size()) +
                             (folder.problems.size() == 1 ? " problem" : " problems") +
                             " in the game folder " + s.game + "; nothing was published");
}

void warn(const std::string& message) {
    std::fprintf(stderr, "vk-release publish: warning: %s\n", message.c_str());
}

std::string notHigher(std::int64_t build, std::int64_t published) {
    return "build " + std::to_string(build) + " is not higher than the published build " +
           std::to_string(published);
}

constexpr std::string_view conflicting =
    "; launchers that have it would refuse this release as \"conflicting release\"";

// The published record of the same build: a new record may only be the very same bytes.
struct SameBuild {
    std::string record;
    std::int64_t build = 0;
};

// The record already on the server against the new one. Another key's record is never replaced
// by --force: every launcher built with that key would reject the new one. A build of this key
// must stay below the new one: launchers that have it refuse a lower build, or a different record
// of the same build, as "conflicting release". The same build is decided once the new record is
// signed, since the very same record again is no conflict.
base::Result<std::optional<SameBuild>> checkPublished(const Settings& s, const ServerPaths& paths,
                                                      const platform::crypto::PublicKey& key) {
    auto bytes = fs::readFile(paths.record);
    if (!bytes) {
        if (base::isNotFound(bytes.error())) return std::nullopt;
        return base::fail(bytes.error());
    }
    if (!update::signedWith(*bytes, key)) {
        const std::string mismatch = "the published " + paths.record +
                                     " was not signed with this key: a key mismatch; every launcher built "
                                     "with the key that signed it would reject this release as \"invalid "
                                     "publisher signature\"";
        if (!s.replaceKey) {
            return base::fail(mismatch +
                              "; check --key (--force does not change this; --replace-key replaces the "
                              "site's key for good)");
        }
        warn(mismatch + "; replacing it as --replace-key says");
        return std::nullopt;
    }
    auto published = update::verify(*bytes, key);
    std::string problem;
    if (!published) {
        problem = "the published " + paths.record + " does not pass the launcher's checks (" +
                  published.error().message() + ")";
    } else if (published->Build > s.build) {
        problem = notHigher(s.build, published->Build) + std::string(conflicting);
    } else if (published->Build == s.build) {
        return SameBuild{std::move(*bytes), published->Build};
    }
    if (problem.empty()) return std::nullopt;
    if (!s.force) return base::fail(problem + "; give a higher --build, or --force to replace it anyway");
    warn(problem + "; replacing it as --force says");
    return std::nullopt;
}

struct Hashed {
    std::string digest;
    std::int64_t size = 0;
};

// Reads the whole file once, through the digest and, when given, into `copy` and `cutter`.
base::Result<Hashed> hashFile(const std::string& location, char* buffer, StagedFile* copy,
                              const std::function<void(std::int64_t)>& advanced,
                              update::chunks::Cutter* cutter = nullptr) {
    auto file = fs::open(location, fs::Mode::readOnly);
    if (!file) return base::fail(file.error());
    platform::crypto::Sha256 hash;
    Hashed out;
    for (;;) {
        auto got = file->read(buffer, bufferSize);
        if (!got) return base::fail(got.error());
        if (*got == 0) break;
        hash.update(buffer, *got);
        if (cutter != nullptr) cutter->update(buffer, *got);
        if (copy != nullptr) {
            if (auto written = copy->write(buffer, *got); !written) return base::fail(written.error());
        }
        out.size += static_cast<std::int64_t>(*got);
        advanced(static_cast<std::int64_t>(*got));
    }
    out.digest = platform::crypto::digestText(hash.finish());
    return out;
}

template <class Item>
std::int64_t totalSize(const std::vector<Item>& items) {
    std::int64_t total = 0;
    for (const Item& item : items) {
        if constexpr (std::is_same_v<Item, update::entry>) {
            total += item.Size;
        } else {
            total += item.size;
        }
    }
    return total;
}

// What hashing found: the entries, and the chunk index and pack of each entry that has them
// (else empty).
struct Hashing {
    std::vector<update::entry> entries;
    std::vector<update::chunks::TwoLevel> lists;
};

// The index and pack of a file from its cuts, or none when a launcher would not read them.
update::chunks::TwoLevel listOf(std::int64_t size, const std::vector<update::chunks::Cut>& cuts) {
    update::chunks::TwoLevel list = update::chunks::encodeTwoLevel(
        update::chunks::defaultSizes, update::chunks::defaultGrouping, size, cuts);
    const std::int64_t bound = update::chunks::maxListBytes(size);
    if (static_cast<std::int64_t>(list.index.size()) > bound ||
        static_cast<std::int64_t>(list.pack.size()) > bound)
        return {};
    return list;
}

// Hashes every file, and cuts those from the threshold on in the same read.
base::Result<Hashing> hashAll(const std::vector<GameFile>& files, bool chunks, char* buffer,
                              ProgressLine& progress) {
    Hashing out;
    out.entries.reserve(files.size());
    out.lists.resize(files.size());
    const std::int64_t total = totalSize(files);
    std::int64_t done = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const GameFile& f = files[i];
        std::vector<update::chunks::Cut> cuts;
        std::optional<update::chunks::Cutter> cutter;
        if (chunks && f.size >= update::chunks::threshold) {
            cutter.emplace(update::chunks::defaultSizes,
                           [&](std::uint32_t length, const platform::crypto::Digest& digest) {
                               cuts.push_back({length, digest});
                           });
        }
        auto hashed = hashFile(
            f.location, buffer, nullptr,
            [&](std::int64_t n) {
                done += n;
                progress.show("Hashing", done, total);
            },
            cutter ? &*cutter : nullptr);
        if (!hashed) return base::fail(hashed.error());
        update::entry e{f.path, hashed->digest, hashed->size};
        if (cutter) {
            cutter->finish();
            out.lists[i] = listOf(hashed->size, cuts);
            if (!out.lists[i].index.empty())
                e.Chunks = platform::crypto::digestText(platform::crypto::sha256(out.lists[i].index));
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

// One entry per line, so that two releases compare well with a line diff.
std::string releaseBody(const Settings& s, const std::vector<update::entry>& entries) {
    std::string body = "{\"Product\":" + base::jsonQuote(update::productIdentifier) +
                       ",\"Build\":" + std::to_string(s.build) +
                       ",\"Protocol\":" + std::to_string(s.protocol) +
                       ",\"MinimumLauncher\":" + std::to_string(s.minimumLauncher) + ",\"Files\":[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const update::entry& e = entries[i];
        body += "{\"Path\":" + base::jsonQuote(e.Path) + ",\"SHA256\":\"" + e.SHA256 +
                "\",\"Size\":" + std::to_string(e.Size) +
                (e.Chunks.empty() ? "" : ",\"Chunks\":\"" + e.Chunks + "\"") +
                (i + 1 < entries.size() ? "},\n" : "}\n");
    }
    return body + "]}\n";
}

base::Result<std::string> signedEnvelope(const std::string& body, const platform::crypto::PrivateKey& key) {
    auto signature = key.sign(body);
    if (!signature) return base::fail(signature.error());
    return base::base64Encode(*signature) + "\n" + body;
}

struct Written {
    std::int64_t objects = 0;
    std::int64_t bytes = 0;
    std::int64_t present = 0;
    std::int64_t rewritten = 0;
    std::int64_t lists = 0;  // chunk lists in the record
    std::int64_t listsWritten = 0;
    std::int64_t listBytes = 0;  // of all lists in the record
};

// Each chunk index and pack as two more objects, unless the very same bytes are there already.
base::Status writeLists(const Hashing& hashing, const ServerPaths& paths, Written& written) {
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < hashing.entries.size(); ++i) {
        const update::chunks::TwoLevel& list = hashing.lists[i];
        const update::entry& e = hashing.entries[i];
        if (list.index.empty() || !seen.insert(e.Chunks).second) continue;
        ++written.lists;
        bool placedAny = false;
        // The pack first: the index that names it is of no use without it. Both digests are known.
        const std::pair<const std::string*, const std::string*> objects[] = {{&list.pack, &list.packName},
                                                                             {&list.index, &e.Chunks}};
        for (const auto& [bytes, digest] : objects) {
            written.listBytes += static_cast<std::int64_t>(bytes->size());
            const std::string target = fs::join(paths.objects, *digest);
            if (auto there = fs::readRegularFile(target, bytes->size() + 1); there && *there == *bytes)
                continue;
            if (auto placed = replaceFile(target, *bytes, Access::everyone); !placed) return placed;
            placedAny = true;
        }
        written.listsWritten += placedAny ? 1 : 0;
    }
    return {};
}

// Whether the object on the server is the entry's content, by its digest: an object of the right
// size and wrong content would fail every launcher's check of the file, on every start, for good.
// A wrong one is said on standard error and then written anew.
base::Result<bool> objectPresent(const std::string& path, const update::entry& e, char* buffer,
                                 ProgressLine& progress, const std::function<void(std::int64_t)>& advanced) {
    auto info = fs::linkStatus(path);
    if (!info) {
        if (base::isNotFound(info.error())) return false;
        return base::fail(info.error());
    }
    std::string wrong;
    if (info->kind != fs::Kind::regular) {
        wrong = "is not a regular file";
    } else if (info->size != e.Size) {
        wrong = "holds " + std::to_string(info->size) + " bytes instead of " + std::to_string(e.Size);
    } else {
        std::int64_t hashed = 0;
        auto kept = hashFile(path, buffer, nullptr, [&](std::int64_t n) {
            hashed += n;
            advanced(n);
        });
        if (!kept) return base::fail(kept.error());
        if (kept->digest == e.SHA256) return true;
        // Its bytes count again when it is written.
        advanced(-hashed);
        wrong = "does not match its name (its content's SHA-256 is " + kept->digest + ")";
    }
    progress.clear();
    warn(path + " " + wrong + "; writing it again");
    return false;
}

base::Result<Written> writeObjects(const std::vector<GameFile>& files, const Hashing& hashing,
                                   const ServerPaths& paths, char* buffer, ProgressLine& progress) {
    const std::vector<update::entry>& entries = hashing.entries;
    if (auto made = fs::createFolders(paths.objects); !made) return base::fail(made.error());
    Written written;
    std::unordered_set<std::string> seen;
    const std::int64_t total = totalSize(entries);
    std::int64_t done = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const update::entry& e = entries[i];
        const std::string target = fs::join(paths.objects, e.SHA256);
        // Files of equal content share one object.
        const bool duplicate = !seen.insert(e.SHA256).second;
        auto advanced = [&](std::int64_t n) {
            done += n;
            progress.show("Writing objects", done, total);
        };
        if (duplicate) {
            advanced(e.Size);
            continue;
        }
        auto present = objectPresent(target, e, buffer, progress, advanced);
        if (!present) return base::fail(present.error());
        if (*present) {
            ++written.present;
            continue;
        }
        auto staged = StagedFile::create(paths.objects);
        if (!staged) return base::fail(staged.error());
        const bool replacing = fs::linkStatus(target).has_value();
        auto copied = hashFile(files[i].location, buffer, &*staged, advanced);
        if (!copied) return base::fail(copied.error());
        // The object's name is its content's digest: a file that changed since it was hashed
        // would put a lie on the server.
        if (copied->digest != e.SHA256 || copied->size != e.Size) {
            return base::fail(
                base::Error(files[i].location + " changed while it was published; publish again"));
        }
        if (auto placed = staged->replace(target, Access::everyone); !placed)
            return base::fail(placed.error());
        ++written.objects;
        written.rewritten += replacing ? 1 : 0;
        written.bytes += e.Size;
    }
    if (auto lists = writeLists(hashing, paths, written); !lists) return base::fail(lists.error());
    return written;
}

// The names of the objects, and of the objects folder itself, on disk before the record that
// names them: otherwise a power loss could leave a record of objects that are not there.
base::Status flushObjectFolders(const ServerPaths& paths) {
    if (auto flushed = fs::flushFolder(paths.objects); !flushed) return flushed;
    return fs::flushFolder(paths.windows);
}

struct Published {
    std::size_t files = 0;
    std::int64_t bytes = 0;
    Written written;
    bool recordWasThere = false;  // the server held this very record already
};

// Hashing, signing, the launcher's check, the objects and last the record.
base::Result<Published> publishRelease(const Settings& s, const ServerPaths& paths,
                                       const std::vector<GameFile>& files,
                                       const platform::crypto::PrivateKey& key,
                                       const std::optional<SameBuild>& sameBuild, ProgressLine& progress) {
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);
    auto hashing = hashAll(files, s.chunks, buffer.get(), progress);
    if (!hashing) return base::fail(hashing.error());
    const std::vector<update::entry>& entries = hashing->entries;
    auto envelope = signedEnvelope(releaseBody(s, entries), key);
    if (!envelope) return base::fail("cannot sign the record: " + envelope.error().message());
    if (envelope->size() > update::limits::envelopeBytes) {
        return base::fail("the record would be " + std::to_string(envelope->size()) +
                          " bytes, over the launcher's limit of " +
                          std::to_string(update::limits::envelopeBytes) + " bytes (8 MiB)" +
                          (s.chunks ? "; --no-chunks leaves out the chunk lists' names" : ""));
    }
    // The launcher's own gate, before anything reaches the server.
    if (auto verified = update::verify(*envelope, key.publicKey()); !verified) {
        return base::fail("the record would not pass the launcher's checks: " + verified.error().message());
    }
    // Signatures of this kind are deterministic: the same folder, build and key give the same
    // bytes, so a rerun of a release job finds its own record and has nothing to change.
    const bool recordWasThere = sameBuild && sameBuild->record == *envelope;
    if (sameBuild && !recordWasThere) {
        const std::string problem = notHigher(s.build, sameBuild->build) +
                                    " (the published record lists other files)" + std::string(conflicting);
        if (!s.force) return base::fail(problem + "; give a higher --build, or --force to replace it anyway");
        progress.clear();
        warn(problem + "; replacing it as --force says");
    }
    auto written = writeObjects(files, *hashing, paths, buffer.get(), progress);
    if (!written) return base::fail(written.error());
    if (written->objects > 0 || written->listsWritten > 0 || !recordWasThere) {
        if (auto flushed = flushObjectFolders(paths); !flushed) return base::fail(flushed.error());
    }
    if (!recordWasThere) {
        if (auto placed = replaceFile(paths.record, *envelope, Access::everyone); !placed) {
            return base::fail(placed.error());
        }
        // The record's new name on disk, as the objects' names are.
        if (auto flushed = fs::flushFolder(paths.windows); !flushed) return base::fail(flushed.error());
    }
    return Published{entries.size(), totalSize(entries), *written, recordWasThere};
}

void printLists(const Written& w) {
    if (w.lists == 0) {
        std::printf("chunk lists: none\n");
        return;
    }
    std::printf("chunk lists: %" PRId64 " (%s), %" PRId64 " of them new\n", w.lists,
                byteCount(w.listBytes).c_str(), w.listsWritten);
}

}  // namespace

int publishCommand(std::span<const std::string> arguments) {
    auto settings = readSettings(arguments);
    if (!settings) return usageError(name, settings.error());
    const Settings& s = *settings;
    if (auto refused = windowsFolderGiven(s)) return usageError(name, *refused);
    const ServerPaths paths = serverPaths(s.server);

    auto key = readSigningKey(s.keyPath);
    if (!key) return failure(name, key.error().message());
    const platform::crypto::PublicKey publicKey = key->publicKey();

    if (serverInsideGame(s))
        return failure(name, "the server folder " + s.server + " lies inside the game folder " + s.game);
    auto folder = scanGameFolder(s.game);
    if (!folder) return failure(name, "game folder: " + folder.error().message());
    if (!folder->problems.empty()) return reportProblems(s, *folder);
    auto sameBuild = checkPublished(s, paths, publicKey);
    if (!sameBuild) return failure(name, sameBuild.error().message());

    ProgressLine progress;
    auto release = publishRelease(s, paths, folder->files, *key, *sameBuild, progress);
    // The progress line goes before any message, so that none is written over it.
    progress.clear();
    if (!release) return failure(name, release.error().message());

    const Written& w = release->written;
    if (release->recordWasThere && w.objects == 0 && w.listsWritten == 0) {
        std::printf("%s build %" PRId64
                    " is already published as %s, byte for byte: %zu files, %s; nothing "
                    "was written\n",
                    std::string(update::productIdentifier).c_str(), s.build, paths.record.c_str(),
                    release->files, byteCount(release->bytes).c_str());
        printLists(w);
        return exitOk;
    }
    std::printf("published %s build %" PRId64 " as %s: %zu files, %s; %" PRId64 " new %s (%s), %" PRId64
                " already on the server%s%s\n",
                std::string(update::productIdentifier).c_str(), s.build, paths.record.c_str(), release->files,
                byteCount(release->bytes).c_str(), w.objects, w.objects == 1 ? "object" : "objects",
                byteCount(w.bytes).c_str(), w.present,
                w.rewritten > 0 ? ("; " + std::to_string(w.rewritten) + " damaged rewritten").c_str() : "",
                release->recordWasThere ? "; the record was there already" : "");
    printLists(w);
    return exitOk;
}

}  // namespace vkrelease
