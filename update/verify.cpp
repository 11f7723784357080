#include <optional>
#include <unordered_set>

#include "base/codec.h"
#include "base/settings.h"
#include "base/unicode.h"
#include "update/json.h"
#include "update/localpath.h"
#include "update/release.h"
#include "update/verify.h"

namespace update {

namespace {

constexpr std::size_t maxSignatureLine = 1024;
constexpr std::size_t maxEnvelope = 8388608;
constexpr std::size_t maxEntries = 20000;
constexpr std::uint64_t maxSize = 107374182400;   // 100 GiB
constexpr std::int64_t maxTotal = 549755813888;   // 512 GiB
constexpr std::size_t maxPath = 208;
constexpr std::string_view forbiddenBytes{"\\:*?\"<>|\0", 9};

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
    return platform::crypto::verifyPkcs1Sha256(key, platform::crypto::sha256(parts.body), *signature).has_value();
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

bool isDigestText(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Entry rule 5: cleaning changes nothing, and there is no '\' (cleaning would turn it into '/').
bool isCleanForm(std::string_view path) {
    return path.find('\\') == std::string_view::npos && cleanPath(path) == path;
}

char32_t firstCharacter(std::string_view text) { return base::decodeUtf8(text, 0).codePoint; }

char32_t lastCharacter(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    base::Decoded d = base::decodeUtf8(text, start);
    return start + d.length == text.size() ? d.codePoint : base::replacementCharacter;
}

// The component rules of step 14; components are never empty here (the path is clean).
bool componentsHold(std::string_view path) {
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (component.empty()) return false;
        if (base::isWhiteSpace(firstCharacter(component)) || base::isWhiteSpace(lastCharacter(component))) {
            return false;
        }
        if (component.back() == '.') return false;
        start = end + 1;
    }
    return true;
}

// Entry rules 1 to 7, each giving "invalid file entry"; `key` is the entry's path key.
bool entryHolds(const entry& e, const std::string& key, const std::unordered_set<std::string>& seen) {
    if (!isDigestText(e.SHA256)) return false;
    if (static_cast<std::uint64_t>(e.Size) > maxSize) return false;
    if (seen.contains(key)) return false;
    if (!isLocal(e.Path)) return false;
    if (!isCleanForm(e.Path)) return false;
    if (e.Path.size() > maxPath) return false;
    if (e.Path.find_first_of(forbiddenBytes) != std::string::npos) return false;
    return true;
}

// Steps 14 to 16, in one pass over the entries.
base::Status checkEntries(const release& r) {
    static const std::string gameKey = pathKey(gameExecutable);
    std::unordered_set<std::string> seen;
    seen.reserve(r.Files.size());
    std::int64_t total = 0;
    bool hasGame = false;
    for (const entry& e : r.Files) {
        std::string key = pathKey(e.Path);
        if (!entryHolds(e, key, seen)) return base::fail(badEntry);
        if (!componentsHold(e.Path)) return base::fail(badPath);
        hasGame = hasGame || key == gameKey;
        total += e.Size;
        seen.insert(std::move(key));
    }
    if (!hasGame) return base::fail(incomplete);
    if (total > maxTotal) return base::fail(incomplete);
    return {};
}

}  // namespace

std::string pathKey(std::string_view path) { return base::toLower(path); }

base::Result<release> acceptBody(std::string_view body) {
    auto decoded = json::decodeRelease(body);
    if (!decoded) return base::fail(badRelease);
    if (auto header = checkHeader(*decoded); !header) return base::fail(header.error());
    if (auto entries = checkEntries(*decoded); !entries) return base::fail(entries.error());
    return decoded;
}

base::Result<release> verify(std::string_view envelope, const platform::crypto::PublicKey& key) {
    std::optional<Envelope> parts = split(envelope);
    if (!parts) return base::fail(badEnvelope);
    if (!signatureHolds(*parts, key)) return base::fail(badSignature);
    return acceptBody(parts->body);
}

}  // namespace update
