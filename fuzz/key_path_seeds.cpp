// fuzz_key_path_seeds <key corpus folder> <local-path corpus folder>: seeds for
// fuzz_publisher_key (a fresh key's document and its variants: byte-order mark, declaration,
// comments, character references, broken lines, short and long moduli, other exponents, broken
// XML) and for fuzz_local_path (release paths, device names, steps out, separators, colons).
#include <cstdio>
#include <string>
#include <vector>

#include "base/codec.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace {

// Derives a set of key documents from the modulus of one new key, adds a fixed list of paths, and
// stores each list as seed-0, seed-1 and so on in its own folder. main makes the key before the
// folders, so a failed key creates neither. The path list does not depend on the key. The first
// file that cannot be opened, written or closed ends the run with 1 and leaves the earlier ones in
// place.
bool write(const std::string& folder, std::size_t index, const std::string& bytes) {
    const std::string path = platform::fs::join(folder, "seed-" + std::to_string(index));
    auto file = platform::fs::open(path, platform::fs::Mode::writeCreateTruncate);
    if (!file || !file->write(bytes.data(), bytes.size()) || !file->close()) {
        std::fprintf(stderr, "fuzz_key_path_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool writeAll(const std::string& folder, const std::vector<std::string>& seeds) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (!write(folder, i, seeds[i])) return false;
    }
    return true;
}

// The values go in unescaped, which lets keySeeds pass a character reference or a CDATA section as
// the modulus.
std::string document(const std::string& modulus, const std::string& exponent = "AQAB",
                     const std::string& root = "RSAKeyValue") {
    return "<" + root + "><Modulus>" + modulus + "</Modulus><Exponent>" + exponent + "</Exponent></" + root +
           ">";
}

// The last piece gets a line end too: 512 characters at width 64 give 8 pieces and 8 line ends. A
// width of zero would never advance.
std::string brokenInto(const std::string& text, const std::string& lineEnd, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + lineEnd;
    return out;
}

std::vector<std::string> keySeeds(const std::string& modulus) {
    const std::string shipped = document(modulus);
    // A 3072-bit modulus is 384 bytes, so 512 Base64 characters without padding. Cutting it to 344
    // leaves 258 whole bytes, and AAAA appends three zero bytes. AQAB is 65537, Aw== is 3, and
    // aqab, different only in case, decodes to 6989467.
    return {
        shipped,
        "\xEF\xBB\xBF" + shipped,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- publisher -->" + shipped,
        document(modulus, "AQAB", "Key"),
        document(brokenInto(modulus, "\n", 64)),
        document(brokenInto(modulus, "\r\n", 76)),
        document("&#65;" + modulus.substr(1)),
        document("<![CDATA[" + modulus + "]]>"),
        "<RSAKeyValue><Exponent>AQAB</Exponent><Modulus>" + modulus + "</Modulus><P>x</P></RSAKeyValue>",
        document(modulus.substr(0, 344)),
        document(modulus + "AAAA"),
        document(modulus, " AQAB"),
        document(modulus, "aqab"),
        document(modulus, "Aw=="),
        "<RSAKeyValue><modulus>" + modulus + "</modulus><Exponent>AQAB</Exponent></RSAKeyValue>",
        "<RSAKeyValue><Modulus>" + modulus + "</Modulus><Exponent>AQAB</Exponent>",
        "<a><b></a>",
        "",
    };
}

// a/../b stays inside its folder (depth 1, 0, 1), while a/../../x steps below it (1, 0, -1). The
// last two entries hold the line feed at which fuzz_local_path splits an input.
std::vector<std::string> pathSeeds() {
    return {
        "Vor Kalimet.exe",
        "data/levels/first.pak",
        "data\\levels\\first.pak",
        ".hidden/config",
        "a/../b",
        "a/..",
        "..",
        "../x",
        "a/../../x",
        "a\\..\\..\\x",
        "./a",
        "a//b/",
        "/rooted",
        "\\rooted",
        "C:/drive",
        "a/b:stream",
        "CON",
        "data/aux",
        "nul.txt",
        "Com1.tar.gz",
        "lpt3 ",
        "COM\xc2\xb9",
        "conin$",
        "CONOUT$.log",
        "com0",
        "com10",
        "Kl\xc3\xa4nge.ogg",
        "first\nsecond/third",
        "data\nCON",
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_key_path_seeds <key corpus folder> <local-path corpus folder>\n");
        return 2;
    }
    auto key = platform::crypto::PrivateKey::generate(3072);
    if (!key) {
        std::fprintf(stderr, "fuzz_key_path_seeds: %s\n", key.error().message().c_str());
        return 1;
    }
    const std::string modulus = base::base64Encode(key->publicKey().modulus);
    if (!platform::fs::createFolders(argv[1]) || !platform::fs::createFolders(argv[2])) return 1;
    // Both lists count from zero, so naming one folder twice would overwrite key seeds with path
    // seeds.
    if (!writeAll(argv[1], keySeeds(modulus)) || !writeAll(argv[2], pathSeeds())) return 1;
    return 0;
}
