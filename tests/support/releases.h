#pragma once
// Signed release records for tests: a signing key per test process, envelopes, release bodies
// and file entries made from file contents.
//
// Typical use:
//
//     auto files = testsupport::sampleGame();                 // includes "Vor Kalimet.exe"
//     testsupport::writeFiles(folder, files);                 // the game on disk
//     std::string record = testsupport::envelope(
//         testsupport::releaseBody({.files = testsupport::entriesOf(files), .build = 7}));
//     auto verified = update::verify(record, testsupport::testPublicKey());
//
// For the real executable, whose built-in key is the development key, sign with
// *testsupport::devKey() (null when the build was given its own VK_PUBLISHER_KEY: skip then).
//
// Every function here stops the test program (message on standard error, abort) when the
// platform fails to make a key or a signature: no test can go on without them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "update/release.h"

namespace testsupport {

// The signing key of this test process: 3072 bits, made on first use and kept for the rest of
// the process (key generation costs about 0.3 s under Wine). Safe to call from any thread.
const platform::crypto::PrivateKey& testKey();
// Its public half, as update::verify takes it.
const platform::crypto::PublicKey& testPublicKey();
// Its public half as the XML key document (for vk-release --key, or parsePublisherKey).
const std::string& testKeyDocument();

// The development key that the build made and built into the launcher, read once from the PEM
// at devPrivateKey(); null when the build has a given publisher key (no private half here).
const platform::crypto::PrivateKey* devKey();
// The development key's PEM text; empty when there is none.
std::string devKeyPem();

// The base64 signature of `body` (RSASSA-PKCS1-v1_5 with SHA-256): 512 characters for a
// 3072-bit key, without any line end.
std::string signatureLine(std::string_view body, const platform::crypto::PrivateKey& key = testKey());

// A release envelope: signature line, "\n", body, byte for byte.
std::string envelope(std::string_view body, const platform::crypto::PrivateKey& key = testKey());

// The fields of a release body. The defaults are valid; only `files` must be filled (and hold
// "Vor Kalimet.exe") for the record to verify. Use designated initializers:
// releaseBody({.files = entries, .build = 2}).
struct BodyFields {
    std::vector<update::entry> files;
    std::int64_t build = 1;
    std::int64_t protocol = 1;
    std::int64_t minimumLauncher = 1;
    std::string product{update::productIdentifier};
};

// The body as compact JSON with the canonical member names, in the order Product, Build,
// Protocol, MinimumLauncher, Files; each entry as {"Path","SHA256","Size"}, and "Chunks" after
// them when the entry names a chunk list. Texts are escaped
// as JSON requires ('"', '\\' and control characters); other bytes are written as they are.
std::string releaseBody(const BodyFields& fields);

// envelope(releaseBody(fields), key).
std::string signedRelease(const BodyFields& fields, const platform::crypto::PrivateKey& key = testKey());

// The release that update::verify returns for releaseBody(fields), for comparisons.
update::release releaseOf(const BodyFields& fields);

// A JSON string literal for `text`, quotes included, escaped as releaseBody does it.
std::string jsonQuote(std::string_view text);

// One game file: its release path ('/' between components) and its content.
struct GameFile {
    std::string path;
    std::string content;
};

// `size` bytes that look random, the same for the same seed: contents in which nothing repeats.
std::string noise(std::size_t size, unsigned seed);

// The entry of one file: its path, the digest text of its content and its size.
update::entry entryOf(std::string_view path, std::string_view content);
update::entry entryOf(const GameFile& file);
// The entries of `files`, in their order.
std::vector<update::entry> entriesOf(const std::vector<GameFile>& files);

// An entry with a size but no content behind it (for size rules and totals): its digest text is
// that of an empty content, which no file of that size has.
update::entry sizedEntry(std::string path, std::int64_t size);

// A small game: "Vor Kalimet.exe", a file in a folder, an empty file and a file whose name is
// not ASCII; distinct contents.
std::vector<GameFile> sampleGame();

// `files` with the file at `path` given `content`: replaced where it is, or added at the end.
std::vector<GameFile> withFile(std::vector<GameFile> files, const std::string& path,
                               const std::string& content);
// `files` without the file at `path`.
std::vector<GameFile> without(std::vector<GameFile> files, const std::string& path);

// Writes every file below `folder` (an existing folder), creating sub-folders as needed.
void writeFiles(const std::string& folder, const std::vector<GameFile>& files);

}  // namespace testsupport
