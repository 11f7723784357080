#include "update/verify.h"

#include <array>
#include <optional>
#include <unordered_set>

#include "base/codec.h"
#include "base/settings.h"
#include "base/unicode.h"
#include "update/json.h"
#include "update/limits.h"
#include "update/localpath.h"
#include "update/release.h"

namespace update {

namespace {

constexpr std::size_t maxSignatureLine = limits::signatureLineBytes;
constexpr std::size_t maxEnvelope = limits::envelopeBytes;
constexpr std::size_t maxEntries = limits::entries;
constexpr std::uint64_t maxSize = limits::fileBytes;
constexpr std::int64_t maxTotal = limits::totalBytes;
constexpr std::size_t maxPath = limits::pathBytes;

// The nine bytes never allowed in a path, as a table: one look-up per byte of every path.
constexpr std::array<bool, 256> forbiddenBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : limits::forbiddenPathBytes) table[c] = true;
    return table;
}();

constexpr const char* badEnvelope = "invalid release envelope";
constexpr const char* badSignature = "invalid publisher signature";
constexpr const char* badRelease = "invalid Windows release";
constexpr const char* badEntry = "invalid file entry";
constexpr const char* badPath = "invalid path";
constexpr const char* incomplete = "incomplete release";

struct Envelope {
    std::string_view signature;
    std::string_view body;
};

// Steps 1 to 3: the split at the first line feed and the two length limits.
std::optional<Envelope> split(std::string_view envelope) {
    std::size_t lineFeed = envelope.find('\n');
    if (lineFeed == std::string_view::npos) return std::nullopt;
    if (lineFeed > maxSignatureLine) return std::nullopt;
    if (envelope.size() > maxEnvelope) return std::nullopt;
    return Envelope{envelope.substr(0, lineFeed), envelope.substr(lineFeed + 1)};
}

// Steps 4 and 5.
bool signatureHolds(const Envelope& parts, const platform::crypto::PublicKey& key) {
    auto signature = base::base64Decode(parts.signature);
    if (!signature) return false;
    return platform::crypto::verifyPkcs1Sha256(key, platform::crypto::sha256(parts.body), *signature)
        .has_value();
}

// Steps 7 to 13.
base::Status checkHeader(const release& r) {
    if (r.Product != productIdentifier) return base::fail(badRelease);
    if (r.Build < 1) return base::fail(badRelease);
    if (r.Protocol < 1) return base::fail(badRelease);
    if (r.Files.empty()) return base::fail(badRelease);
    if (r.Files.size() > maxEntries) return base::fail(badRelease);
    if (r.MinimumLauncher < 1) return base::fail(badRelease);
    if (r.MinimumLauncher > launcherVersion) {
        return base::fail("download the latest Vantle launcher from " + std::string(settings::publisherURL));
    }
    return {};
}

// The component rules of step 14 for one component.
bool componentHolds(std::string_view component) { return nameEdge(component) == NameEdge::holds; }

enum class PathOutcome { holds, badEntry, badComponent };

// Entry rules 4 to 7 and then the component rules, in one pass over the path. Every entry rule
// gives the same message, so their order among themselves cannot show; all of them are decided
// before any component rule. On a path of at most 208 bytes without the nine bytes (so without
// '\' and ':'), "local and in clean form" comes down to: the path is ".", or none of its
// components is empty, "." or ".." (which covers a leading or trailing '/' and "//"), and none is
// a reserved device name. isLocal and cleanPath are the definitions; the fuzz target compares.
PathOutcome checkPath(std::string_view path) {
    if (path.empty() || path.size() > maxPath) return PathOutcome::badEntry;
    for (char c : path) {
        if (forbiddenBytes[static_cast<unsigned char>(c)]) return PathOutcome::badEntry;
    }
    if (path == ".") return componentHolds(path) ? PathOutcome::holds : PathOutcome::badComponent;
    bool componentsHold = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return PathOutcome::badEntry;
        if (isReservedName(component)) return PathOutcome::badEntry;
        componentsHold = componentsHold && componentHolds(component);
        start = end + 1;
    }
    return componentsHold ? PathOutcome::holds : PathOutcome::badComponent;
}

// Steps 14 to 16, in one pass over the entries.
base::Status checkEntries(const release& r) {
    static const std::string gameKey = pathKey(gameExecutable);
    std::unordered_set<std::string> seen;
    seen.reserve(r.Files.size());
    std::int64_t total = 0;
    bool hasGame = false;
    for (const entry& e : r.Files) {
        if (!isDigestText(e.SHA256)) return base::fail(badEntry);
        if (static_cast<std::uint64_t>(e.Size) > maxSize) return base::fail(badEntry);
        std::string key = pathKey(e.Path);
        if (seen.contains(key)) return base::fail(badEntry);
        PathOutcome path = checkPath(e.Path);
        if (path == PathOutcome::badEntry) return base::fail(badEntry);
        if (path == PathOutcome::badComponent) return base::fail(badPath);
        hasGame = hasGame || key == gameKey;
        total += e.Size;
        seen.insert(std::move(key));
    }
    if (!hasGame) return base::fail(incomplete);
    if (total > maxTotal) return base::fail(incomplete);
    return {};
}

}  // namespace

bool isDigestText(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string pathKey(std::string_view path) { return base::toLower(path); }

base::Result<release> acceptBody(std::string_view body) {
    auto decoded = json::decodeRelease(body);
    if (!decoded) return base::fail(badRelease);
    if (auto header = checkHeader(*decoded); !header) return base::fail(header.error());
    if (auto entries = checkEntries(*decoded); !entries) return base::fail(entries.error());
    return decoded;
}

bool signedWith(std::string_view envelope, const platform::crypto::PublicKey& key) {
    std::optional<Envelope> parts = split(envelope);
    return parts && signatureHolds(*parts, key);
}

base::Result<release> verify(std::string_view envelope, const platform::crypto::PublicKey& key) {
    std::optional<Envelope> parts = split(envelope);
    if (!parts) return base::fail(badEnvelope);
    if (!signatureHolds(*parts, key)) return base::fail(badSignature);
    return acceptBody(parts->body);
}

}  // namespace update
