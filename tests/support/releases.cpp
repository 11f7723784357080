/*
 * Builds the signed release records that tests feed to the engine, along with the keys, file
 * entries and sample files they need. BodyFields is the common source: releaseBody turns it into
 * JSON, envelope puts the signature line in front, and releaseOf gives the same data as the parsed
 * structure. Keys are made or read at first use and then kept, so everything signed with testKey
 * in one process verifies against testPublicKey. Failures in keys, signatures or file access abort
 * the program through take.
 */
#include "tests/support/releases.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include "base/codec.h"
#include "platform/fs.h"
#include "tests/support/env.h"

namespace testsupport {

namespace {

using platform::crypto::PrivateKey;

// Without keys and signatures no test can go on; stopping names the cause at once.
[[noreturn]] void stop(const std::string& what, const base::Error& error) {
    std::fprintf(stderr, "testsupport: %s: %s\n", what.c_str(), error.message().c_str());
    std::fflush(stderr);
    std::abort();
}

// Unwraps a result or ends the program, so callers can use the value without a check of their own.
template <class T>
T take(base::Result<T> result, const std::string& what) {
    if (!result) stop(what, result.error());
    return std::move(*result);
}

void take(base::Status status, const std::string& what) {
    if (!status) stop(what, status.error());
}

std::string localPath(const std::string& folder, std::string_view releasePath) {
    std::string native(releasePath);
    for (char& c : native) {
        if (c == '/') c = platform::fs::separator;
    }
    return platform::fs::join(folder, native);
}

}  // namespace

const PrivateKey& testKey() {
    // Generated once per process, at the first call. Another process gets a different key, so
    // signed text must not be stored and compared between runs.
    static const PrivateKey key = take(PrivateKey::generate(3072), "generate the test key");
    return key;
}

const platform::crypto::PublicKey& testPublicKey() {
    static const platform::crypto::PublicKey key = testKey().publicKey();
    return key;
}

const std::string& testKeyDocument() {
    static const std::string document = testKey().keyDocument();
    return document;
}

std::string devKeyPem() {
    std::string path = devPrivateKey();
    // No path means no development key: the empty text returned here becomes a null pointer in
    // devKey.
    if (path.empty()) return {};
    return take(platform::fs::readFile(path), "read the development key");
}

const PrivateKey* devKey() {
    static const std::optional<PrivateKey> key = []() -> std::optional<PrivateKey> {
        std::string pem = devKeyPem();
        if (pem.empty()) return std::nullopt;
        return take(PrivateKey::fromPem(pem), "read the development key's PEM");
    }();
    // Points into the static above, so it stays valid between calls and the caller must not delete
    // it.
    return key ? &*key : nullptr;
}

std::string signatureLine(std::string_view body, const PrivateKey& key) {
    return base::base64Encode(take(key.sign(body), "sign a release body"));
}

std::string envelope(std::string_view body, const PrivateKey& key) {
    // The signature covers the body alone, not the line break between them, so the body must
    // follow byte for byte.
    std::string out = signatureLine(body, key);
    out += '\n';
    out += body;
    return out;
}

std::string jsonQuote(std::string_view text) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // char may be signed: without the cast, a UTF-8 byte such as 0xC3 would be negative, pass
        // the test below 0x20 and be escaped wrongly.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Written by hand in a fixed order without spaces, so equal fields give equal bytes. Values are
// not checked, which lets a test sign a body with a negative size, say.
std::string releaseBody(const BodyFields& fields) {
    std::string out = "{\"Product\":" + jsonQuote(fields.product);
    out += ",\"Build\":" + std::to_string(fields.build);
    out += ",\"Protocol\":" + std::to_string(fields.protocol);
    out += ",\"MinimumLauncher\":" + std::to_string(fields.minimumLauncher);
    out += ",\"Files\":[";
    for (std::size_t i = 0; i < fields.files.size(); ++i) {
        const update::entry& e = fields.files[i];
        if (i > 0) out += ',';
        out += "{\"Path\":" + jsonQuote(e.Path);
        out += ",\"SHA256\":" + jsonQuote(e.SHA256);
        out += ",\"Size\":" + std::to_string(e.Size);
        // Left out when empty, so a release without chunk lists has no such field at all.
        if (!e.Chunks.empty()) out += ",\"Chunks\":" + jsonQuote(e.Chunks);
        out += "}";
    }
    out += "]}";
    return out;
}

std::string signedRelease(const BodyFields& fields, const PrivateKey& key) {
    return envelope(releaseBody(fields), key);
}

// Copies the fields directly and does not parse the JSON. A field added to releaseBody must be
// added here too, or the two forms drift apart.
update::release releaseOf(const BodyFields& fields) {
    update::release r;
    r.Product = fields.product;
    r.Build = fields.build;
    r.Protocol = fields.protocol;
    r.MinimumLauncher = fields.minimumLauncher;
    r.Files = fields.files;
    return r;
}

std::string noise(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937, so a size and seed give the same bytes on every
    // target, and a longer result begins with the shorter one.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

update::entry entryOf(std::string_view path, std::string_view content) {
    update::entry e;
    e.Path = std::string(path);
    e.SHA256 = platform::crypto::digestText(platform::crypto::sha256(content));
    e.Size = static_cast<std::int64_t>(content.size());
    return e;
}

update::entry entryOf(const GameFile& file) { return entryOf(file.path, file.content); }

std::vector<update::entry> entriesOf(const std::vector<GameFile>& files) {
    std::vector<update::entry> out;
    out.reserve(files.size());
    for (const GameFile& f : files) out.push_back(entryOf(f));
    return out;
}

update::entry sizedEntry(std::string path, std::int64_t size) {
    // The digest is that of empty content whatever the size, so the entry matches real content
    // only for size 0. It suits tests that look at sizes alone.
    static const std::string emptyDigest = platform::crypto::digestText(platform::crypto::sha256(""));
    update::entry e;
    e.Path = std::move(path);
    e.SHA256 = emptyDigest;
    e.Size = size;
    return e;
}

std::vector<GameFile> sampleGame() {
    // The lengths 4 and 19 are given because the literals contain a zero byte, where a plain
    // string constructor would stop. Together the files cover a space in a name, nested folders,
    // an empty file and a name outside ASCII.
    return {
        {"Vor Kalimet.exe", std::string("MZ\x90\0", 4) + "the game's executable" + std::string(100, 'x')},
        {"data/levels/first.pak", std::string("level one\n\0\xff binary", 19)},
        {"data/empty.cfg", ""},
        {"data/Kl\xc3\xa4nge.ogg", "sounds"},
    };
}

std::vector<GameFile> withFile(std::vector<GameFile> files, const std::string& path,
                               const std::string& content) {
    for (GameFile& f : files) {
        if (f.path == path) {
            // Replaced in place, so the order of the files stays; an unknown path is appended at
            // the end. The caller's own list is untouched, as `files` is a copy.
            f.content = content;
            return files;
        }
    }
    files.push_back({path, content});
    return files;
}

std::vector<GameFile> without(std::vector<GameFile> files, const std::string& path) {
    std::erase_if(files, [&](const GameFile& f) { return f.path == path; });
    return files;
}

// Overwrites files of the same path but leaves others in the folder alone, so an exact copy of a
// release needs an empty folder.
void writeFiles(const std::string& folder, const std::vector<GameFile>& files) {
    for (const GameFile& f : files) {
        std::string path = localPath(folder, f.path);
        take(platform::fs::createFolders(platform::fs::parent(path)), "create the folder of " + path);
        auto file = take(platform::fs::open(path, platform::fs::Mode::writeCreateTruncate), "create " + path);
        take(file.write(f.content.data(), f.content.size()), "write " + path);
        take(file.close(), "close " + path);
    }
}

}  // namespace testsupport
