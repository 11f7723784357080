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
#include <vector>

#include "base/codec.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "tools/vk-release/commands.h"
#include "tools/vk-release/gamefolder.h"
#include "tools/vk-release/options.h"
#include "tools/vk-release/output.h"
#include "tools/vk-release/terminal.h"
#include "update/release.h"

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
                                            .switches = {"--force"}});
    if (!options) return std::unexpected(options.error());
    Settings s;
    s.keyPath = options->value("--key");
    s.game = options->value("--game");
    s.server = options->value("--out");
    s.force = options->has("--force");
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

base::Result<platform::crypto::PrivateKey> readKey(const std::string& path) {
    auto pem = fs::readFile(path);
    if (!pem) return base::fail(pem.error());
    auto key = platform::crypto::PrivateKey::fromPem(*pem);
    if (!key) return base::fail(base::Error("private key " + path + ": " + key.error().message()));
    return key;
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

// The build already on the server must stay below the new one: launchers that have it refuse a
// lower build, or a different record of the same build, as "conflicting release".
base::Status checkPublished(const Settings& s, const ServerPaths& paths,
                            const platform::crypto::PublicKey& key) {
    auto bytes = fs::readFile(paths.record);
    if (!bytes) {
        if (base::isNotFound(bytes.error())) return {};
        return base::fail(bytes.error());
    }
    auto published = update::verify(*bytes, key);
    std::string problem;
    if (!published) {
        problem = "the published " + paths.record + " does not verify with this key (" +
                  published.error().message() + ")";
    } else if (published->Build >= s.build) {
        problem = "build " + std::to_string(s.build) + " is not higher than the published build " +
                  std::to_string(published->Build) +
                  "; launchers that have it would refuse this release as \"conflicting release\"";
    }
    if (problem.empty()) return {};
    if (!s.force) return base::fail(problem + "; give a higher --build, or --force to replace it anyway");
    std::fprintf(stderr, "vk-release publish: warning: %s; replacing it as --force says\n", problem.c_str());
    return {};
}

struct Hashed {
    std::string digest;
    std::int64_t size = 0;
};

// Reads the whole file once, through the digest and, when given, into `copy`.
base::Result<Hashed> hashFile(const std::string& location, char* buffer, StagedFile* copy,
                              const std::function<void(std::int64_t)>& advanced) {
    auto file = fs::open(location, fs::Mode::readOnly);
    if (!file) return base::fail(file.error());
    platform::crypto::Sha256 hash;
    Hashed out;
    for (;;) {
        auto got = file->read(buffer, bufferSize);
        if (!got) return base::fail(got.error());
        if (*got == 0) break;
        hash.update(buffer, *got);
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

base::Result<std::vector<update::entry>> hashAll(const std::vector<GameFile>& files, char* buffer,
                                                 ProgressLine& progress) {
    std::vector<update::entry> entries;
    entries.reserve(files.size());
    const std::int64_t total = totalSize(files);
    std::int64_t done = 0;
    for (const GameFile& f : files) {
        auto hashed = hashFile(f.location, buffer, nullptr, [&](std::int64_t n) {
            done += n;
            progress.show("Hashing", done, total);
        });
        if (!hashed) return base::fail(hashed.error());
        entries.push_back({f.path, hashed->digest, hashed->size});
    }
    return entries;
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
                "\",\"Size\":" + std::to_string(e.Size) + (i + 1 < entries.size() ? "},\n" : "}\n");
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
};

bool objectPresent(const std::string& path, const update::entry& e) {
    auto info = fs::linkStatus(path);
    return info && info->kind == fs::Kind::regular && info->size == e.Size;
}

base::Result<Written> writeObjects(const std::vector<GameFile>& files,
                                   const std::vector<update::entry>& entries, const ServerPaths& paths,
                                   char* buffer, ProgressLine& progress) {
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
        const bool present = !duplicate && objectPresent(target, e);
        if (duplicate || present) {
            written.present += present ? 1 : 0;
            done += e.Size;
            progress.show("Writing objects", done, total);
            continue;
        }
        auto staged = StagedFile::create(paths.objects);
        if (!staged) return base::fail(staged.error());
        auto copied = hashFile(files[i].location, buffer, &*staged, [&](std::int64_t n) {
            done += n;
            progress.show("Writing objects", done, total);
        });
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
        written.bytes += e.Size;
    }
    return written;
}

struct Published {
    std::size_t files = 0;
    std::int64_t bytes = 0;
    Written written;
};

// Hashing, signing, the launcher's check, the objects and last the record.
base::Result<Published> publishRelease(const Settings& s, const ServerPaths& paths,
                                       const std::vector<GameFile>& files,
                                       const platform::crypto::PrivateKey& key, ProgressLine& progress) {
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);
    auto entries = hashAll(files, buffer.get(), progress);
    if (!entries) return base::fail(entries.error());
    auto envelope = signedEnvelope(releaseBody(s, *entries), key);
    if (!envelope) return base::fail("cannot sign the record: " + envelope.error().message());
    // The launcher's own gate, before anything reaches the server.
    if (auto verified = update::verify(*envelope, key.publicKey()); !verified) {
        return base::fail("the record would not pass the launcher's checks: " + verified.error().message());
    }
    auto written = writeObjects(files, *entries, paths, buffer.get(), progress);
    if (!written) return base::fail(written.error());
    if (auto placed = replaceFile(paths.record, *envelope, Access::everyone); !placed) {
        return base::fail(placed.error());
    }
    return Published{entries->size(), totalSize(*entries), *written};
}

}  // namespace

int publishCommand(std::span<const std::string> arguments) {
    auto settings = readSettings(arguments);
    if (!settings) return usageError(name, settings.error());
    const Settings& s = *settings;
    const ServerPaths paths = serverPaths(s.server);

    auto key = readKey(s.keyPath);
    if (!key) return failure(name, key.error().message());
    const platform::crypto::PublicKey publicKey = key->publicKey();

    if (serverInsideGame(s))
        return failure(name, "the server folder " + s.server + " lies inside the game folder " + s.game);
    auto folder = scanGameFolder(s.game);
    if (!folder) return failure(name, "game folder: " + folder.error().message());
    if (!folder->problems.empty()) return reportProblems(s, *folder);
    if (auto checked = checkPublished(s, paths, publicKey); !checked)
        return failure(name, checked.error().message());

    ProgressLine progress;
    auto release = publishRelease(s, paths, folder->files, *key, progress);
    // The progress line goes before any message, so that none is written over it.
    progress.clear();
    if (!release) return failure(name, release.error().message());

    std::printf("published %s build %" PRId64 " as %s: %zu files, %s; %" PRId64 " new %s (%s), %" PRId64
                " already on the server\n",
                std::string(update::productIdentifier).c_str(), s.build, paths.record.c_str(), release->files,
                byteCount(release->bytes).c_str(), release->written.objects,
                release->written.objects == 1 ? "object" : "objects",
                byteCount(release->written.bytes).c_str(), release->written.present);
    return exitOk;
}

}  // namespace vkrelease
