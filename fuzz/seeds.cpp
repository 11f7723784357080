// fuzz_seeds <corpus folder> <key document>: a fresh key, its key document, and seeds for
// fuzz_verify: signed records that verify, records that fail at each step, and bare bodies.
#include <cstdio>
#include <string>
#include <vector>

#include "base/codec.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace {

using platform::crypto::PrivateKey;

// Signs a list of JSON bodies with one new key and stores each body twice, once under its
// signature line and once bare, followed by records with a damaged envelope. entry and body build
// the JSON by plain joining, so main can place wrong or repeated members in it. The signed seeds
// verify only with the key document written in the same run, so the two outputs belong together.
std::string digestOf(const std::string& content) {
    return platform::crypto::digestText(platform::crypto::sha256(content));
}

// pathJson arrives with its quotes and escapes, so a caller can choose the escaped form of a
// character. Size counts bytes: 7 for "MZ game".
std::string entry(const std::string& pathJson, const std::string& content) {
    return "{\"Path\":" + pathJson + ",\"SHA256\":\"" + digestOf(content) +
           "\",\"Size\":" + std::to_string(content.size()) + "}";
}

// extra lands after the fixed members, so a Build passed there becomes a second one after the
// first. It must bring its own leading comma.
std::string body(const std::string& files, const std::string& extra = "") {
    return "{\"Product\":\"vor-kalimet-windows-x64\",\"Build\":3,\"Protocol\":1,\"MinimumLauncher\":1" +
           extra + ",\"Files\":[" + files + "]}";
}

bool write(const std::string& path, const std::string& bytes) {
    auto file = platform::fs::open(path, platform::fs::Mode::writeCreateTruncate);
    if (!file || !file->write(bytes.data(), bytes.size()) || !file->close()) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds <corpus folder> <key document>\n");
        return 2;
    }
    auto key = PrivateKey::generate(3072);
    if (!key) {
        std::fprintf(stderr, "fuzz_seeds: %s\n", key.error().message().c_str());
        return 1;
    }
    const std::string game = entry("\"Vor Kalimet.exe\"", "MZ game");
    std::vector<std::string> bodies = {
        body(game),
        body(game + "," + entry("\"data/levels/first.pak\"", "level") + "," +
             entry("\"data/Kl\xC3\xA4nge.ogg\"", "")),
        body(game + "," + entry("\"data/\\u00c4pfel\\ud83d\\ude00.txt\"", "x"),
             ",\"Notes\":{\"en\":[\"fixes\",1,2.5e3,true,null]}"),
        "{\"product\":\"vor-kalimet-windows-x64\",\"build\":1,\"protocol\":1,\"minimumlauncher\":1,\"files\":"
        "[" +
            game + "],\"\xC5\xBFize\":1,\"Files\":[" + game + "]}",
        body(game, ",\"MinimumLauncher\":2"),
        body(game + "," + entry("\"CON\"", "")),
        body(game + "," + entry("\" lead\"", "")),
        body(game + "," + entry("\"a/../b\"", "")),
        body(game + "," + entry("\"VOR KALIMET.EXE\"", "")),
        body(entry("\"data/x\"", "")),
        body(game + ",null"),
        body(game, ",\"Build\":\"2\""),
        body(game, ",\"Build\":2.0"),
        body(game, ",\"Notes\":[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]"),
        body(game, ",\"Notes\":\"\\ud800\\u0041\\udc00 \xFF\xC0\""),
        "null",
        "",
        "\xEF\xBB\xBF{}",
    };
    std::vector<std::string> seeds;
    for (const std::string& b : bodies) {
        auto signature = key->sign(b);
        if (!signature) {
            std::fprintf(stderr, "fuzz_seeds: %s\n", signature.error().message().c_str());
            return 1;
        }
        const std::string line = base::base64Encode(*signature);
        seeds.push_back(line + "\n" + b);
        seeds.push_back(b);
    }
    // Broken envelopes: no line feed, CR LF, a changed body, a cut signature, an empty one.
    const std::string good = seeds.front();
    // Both are copies, because push_back can move the vector's storage and would leave a reference
    // dangling.
    const std::string goodBody = bodies.front();
    seeds.push_back(goodBody);
    // A 384-byte signature takes 512 Base64 characters, so this cut is exactly the signature line.
    seeds.push_back(good.substr(0, 512) + "\r\n" + goodBody);
    seeds.push_back(good + " ");
    // 500 characters still decode evenly, but to 375 bytes instead of 384.
    seeds.push_back(good.substr(0, 500) + "\n" + goodBody);
    seeds.push_back("\n" + goodBody);
    // The 600 carriage returns move the line feed to offset 1112, beyond the 1024 that fuzz_verify
    // permits in an accepted record.
    seeds.push_back(good.substr(0, 512) + std::string(600, '\r') + "\n" + goodBody);

    bool ok = write(argv[2], key->keyDocument());
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        // write stands to the left of ok, so after one failure the remaining files are still
        // tried.
        ok = write(platform::fs::join(argv[1], "seed-" + std::to_string(i)), seeds[i]) && ok;
    }
    return ok ? 0 : 1;
}
