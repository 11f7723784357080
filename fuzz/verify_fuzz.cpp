// Fuzzes verify, the release rules after the signature and the JSON reader. Besides running
// clean under the sanitizers, every input is checked against two properties:
// - the rules as implemented (acceptBody) give the same outcome as a literal reading of the
//   rules written here, step by step, with isLocal and cleanPath as the path definitions;
// - a decoded release, written back as JSON, decodes to the same release.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/codec.h"
#include "base/settings.h"
#include "base/unicode.h"
#include "platform/fs.h"
#include "update/json.h"
#include "update/localpath.h"
#include "update/release.h"
#include "update/verify.h"

namespace {

// Runs each input through the signature check and then, whatever that says, through the body
// checks. LLVMFuzzerInitialize fills key once, before the first input, and verify reads it for
// each one. checkBody needs no signature: it takes the whole input and again what follows the
// first line feed, so mutated bodies reach the rules even when their signature no longer matches.
// A disagreement ends in broken, whose abort the fuzzer reports as a crash.
platform::crypto::PublicKey key;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_verify: %s\n", what);
    std::abort();
}

// Steps 7 to 16 read literally.
std::string referenceRules(const update::release& r) {
    // The first failing rule decides the text, and checkBody compares texts exactly, so the order
    // of these tests matters as much as their limits.
    if (r.Product != "vor-kalimet-windows-x64") return "invalid Windows release";
    if (r.Build < 1 || r.Protocol < 1) return "invalid Windows release";
    if (r.Files.empty() || r.Files.size() > 20000) return "invalid Windows release";
    if (r.MinimumLauncher < 1) return "invalid Windows release";
    // Tested before the files, so a release that needs a newer launcher gets this text even when
    // its entries are bad too.
    if (r.MinimumLauncher > update::launcherVersion) {
        return "download the latest Vantle launcher from " + std::string(settings::publisherURL);
    }
    std::unordered_set<std::string> seen;
    std::int64_t total = 0;
    bool game = false;
    for (const update::entry& e : r.Files) {
        auto digest = base::hexDecode(e.SHA256);
        bool entryOk = digest && digest->size() == 32 && base::toLower(e.SHA256) == e.SHA256;
        // The cast makes a negative Size huge (-1 becomes 18446744073709551615), so one comparison
        // refuses negative sizes as well as those above 100 GiB.
        entryOk = entryOk && static_cast<std::uint64_t>(e.Size) <= 107374182400u;
        const std::string key = update::pathKey(e.Path);
        entryOk = entryOk && !seen.contains(key);
        entryOk = entryOk && update::isLocal(e.Path);
        entryOk = entryOk && e.Path.find('\\') == std::string::npos && update::cleanPath(e.Path) == e.Path;
        entryOk = entryOk && e.Path.size() <= 208;
        // The explicit length 9 takes in the final NUL; without it the view would end before that
        // byte and a NUL in a path would not be found.
        entryOk = entryOk && e.Path.find_first_of(std::string_view("\\:*?\"<>|\0", 9)) == std::string::npos;
        if (!entryOk) return "invalid file entry";
        std::size_t start = 0;
        // For "a/b" start takes 0, 2 and then 4, which ends the loop. With <= a trailing slash
        // shows up as an empty component: for "a/" start reaches 2, the size.
        while (start <= e.Path.size()) {
            std::size_t end = std::min(e.Path.find('/', start), e.Path.size());
            std::string_view c = std::string_view(e.Path).substr(start, end - start);
            // The cleanPath comparison has already passed, so an empty component is a
            // contradiction rather than a bad entry. front and back below rely on this.
            if (c.empty()) broken("a clean path has an empty component");
            std::u32string points;
            for (std::size_t i = 0; i < c.size();) {
                base::Decoded d = base::decodeUtf8(c, i);
                points.push_back(d.codePoint);
                i += d.length;
            }
            // White space can take several bytes, so it is tested on code points. A dot is a
            // single byte in UTF-8, so looking at the last byte is enough.
            if (base::isWhiteSpace(points.front()) || base::isWhiteSpace(points.back()) || c.back() == '.') {
                return "invalid path";
            }
            start = end + 1;
        }
        seen.insert(key);
        game = game || key == "vor kalimet.exe";
        // Cannot overflow: 20000 files of at most 107374182400 bytes add up to about 2.1e15.
        total += e.Size;
    }
    if (!game || total > 549755813888) return "incomplete release";
    return "";
}

std::string encode(const update::release& r) {
    std::string out = "{\"Product\":" + base::jsonQuote(r.Product) + ",\"Build\":" + std::to_string(r.Build) +
                      ",\"Protocol\":" + std::to_string(r.Protocol) +
                      ",\"MinimumLauncher\":" + std::to_string(r.MinimumLauncher) + ",\"Files\":[";
    for (std::size_t i = 0; i < r.Files.size(); ++i) {
        const update::entry& e = r.Files[i];
        out += (i ? "," : "") + std::string("{\"Path\":") + base::jsonQuote(e.Path) +
               ",\"SHA256\":" + base::jsonQuote(e.SHA256) + ",\"Size\":" + std::to_string(e.Size) + "}";
    }
    return out + "]}";
}

bool same(const update::release& a, const update::release& b) {
    if (a.Product != b.Product || a.Build != b.Build || a.Protocol != b.Protocol ||
        a.MinimumLauncher != b.MinimumLauncher || a.Files.size() != b.Files.size()) {
        return false;
    }
    // The file counts are known to be equal here, so the index is valid in both lists.
    for (std::size_t i = 0; i < a.Files.size(); ++i) {
        const update::entry& x = a.Files[i];
        const update::entry& y = b.Files[i];
        if (x.Path != y.Path || x.SHA256 != y.SHA256 || x.Size != y.Size) return false;
    }
    return true;
}

void checkBody(std::string_view body) {
    auto decoded = update::json::decodeRelease(body);
    auto accepted = update::acceptBody(body);
    std::string expected = decoded ? referenceRules(*decoded) : "invalid Windows release";
    // Acceptance becomes the empty text, as in referenceRules, so one comparison covers both the
    // verdict and its reason.
    std::string got = accepted ? "" : accepted.error().message();
    if (got != expected) {
        std::fprintf(stderr, "acceptBody says \"%s\", the rules say \"%s\"\n", got.c_str(), expected.c_str());
        broken("the rules disagree");
    }
    if (!decoded) return;
    auto valid = [](const std::string& text) { return base::sanitizeUtf8(text) == text; };
    bool texts = valid(decoded->Product);
    for (const update::entry& e : decoded->Files) texts = texts && valid(e.Path) && valid(e.SHA256);
    if (!texts) broken("a decoded text is not valid UTF-8");
    // Also done for releases that the rules refuse, since this property concerns decoding alone.
    auto again = update::json::decodeRelease(encode(*decoded));
    if (!again || !same(*decoded, *again)) broken("a decoded release does not survive writing it back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto document = platform::fs::readFile(VK_FUZZ_KEY);
    if (!document) broken("no key document; build the fuzz_corpus target");
    auto parsed = update::parsePublisherKey(*document);
    if (!parsed) broken("bad key document");
    key = *parsed;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto verified = update::verify(input, key);
    if (verified) {
        std::size_t lineFeed = input.find('\n');
        // A refusal is not questioned; an accepted record must have its line feed at offset 1024
        // or less and hold at most 8 MiB.
        if (lineFeed == std::string_view::npos || lineFeed > 1024 || input.size() > 8388608) {
            broken("verify accepted a record outside the envelope limits");
        }
    }
    checkBody(input);
    // The body of an envelope, so that the signed seeds' bodies are mutated too.
    if (std::size_t lineFeed = input.find('\n'); lineFeed != std::string_view::npos) {
        // A line feed as the last byte gives an empty body, which substr allows.
        checkBody(input.substr(lineFeed + 1));
    }
    return 0;
}
