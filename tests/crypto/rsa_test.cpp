#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/codec.h"
#include "platform/crypto.h"
#include "platform/signing/der.h"
#include "tests/support/env.h"

namespace {

using platform::crypto::PrivateKey;
using platform::crypto::PublicKey;
using platform::crypto::sha256;
using platform::crypto::verifyPkcs1Sha256;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// One generated key for the whole program: each generation costs about 0.3 s.
const PrivateKey* generatedKey() {
    static const std::optional<PrivateKey> key = []() -> std::optional<PrivateKey> {
        auto made = PrivateKey::generate(3072);
        if (!made) {
            ADD_FAILURE() << made.error().message();
            return std::nullopt;
        }
        return std::move(*made);
    }();
    return key ? &*key : nullptr;
}

constexpr std::string_view documentHead = "<RSAKeyValue><Modulus>";
constexpr std::string_view documentTail = "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";

const std::string message = "{\"Product\":\"vor-kalimet-windows-x64\",\"Build\":7}\n";

TEST(PrivateKey, GeneratedKeyHasA3072BitModulusAndItsDocument) {
    const PrivateKey* key = generatedKey();
    ASSERT_NE(key, nullptr);
    const PublicKey pub = key->publicKey();
    ASSERT_EQ(pub.modulus.size(), 384u);
    EXPECT_NE(static_cast<unsigned char>(pub.modulus[0]) & 0x80, 0) << "not a full 3072-bit modulus";
    EXPECT_EQ(static_cast<unsigned char>(pub.modulus.back()) & 1, 1) << "an RSA modulus is odd";

    const std::string document = key->keyDocument();
    ASSERT_EQ(document.size(), 583u);
    ASSERT_TRUE(document.starts_with(documentHead));
    ASSERT_TRUE(document.ends_with(documentTail));
    auto modulus = base::base64Decode(std::string_view(document).substr(documentHead.size(), 512));
    ASSERT_TRUE(modulus.has_value());
    EXPECT_EQ(*modulus, pub.modulus);
}

TEST(Verify, OwnSignatureVerifiesAndEveryChangeFails) {
    const PrivateKey* key = generatedKey();
    ASSERT_NE(key, nullptr);
    const PublicKey pub = key->publicKey();
    auto signature = key->sign(message);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    ASSERT_EQ(signature->size(), 384u);
    ASSERT_TRUE(verifyPkcs1Sha256(pub, sha256(message), *signature).has_value());

    struct Case {
        const char* name;
        std::function<void(std::string& body, std::string& signature, PublicKey& key)> change;
    };
    const Case cases[] = {
        {"body: first byte changed", [](std::string& b, std::string&, PublicKey&) { b[0] ^= 0x01; }},
        {"body: trailing line feed removed", [](std::string& b, std::string&, PublicKey&) { b.pop_back(); }},
        {"body: a byte added", [](std::string& b, std::string&, PublicKey&) { b += ' '; }},
        {"signature: first byte changed", [](std::string&, std::string& s, PublicKey&) { s[0] ^= 0x01; }},
        {"signature: middle byte changed", [](std::string&, std::string& s, PublicKey&) { s[200] ^= 0x80; }},
        {"signature: last byte changed", [](std::string&, std::string& s, PublicKey&) { s.back() ^= 0x01; }},
        {"signature: one byte short", [](std::string&, std::string& s, PublicKey&) { s.pop_back(); }},
        {"signature: first byte dropped", [](std::string&, std::string& s, PublicKey&) { s.erase(0, 1); }},
        {"signature: one byte long", [](std::string&, std::string& s, PublicKey&) { s.push_back('\0'); }},
        {"signature: zero byte in front",
         [](std::string&, std::string& s, PublicKey&) { s.insert(0, 1, '\0'); }},
        {"signature: empty", [](std::string&, std::string& s, PublicKey&) { s.clear(); }},
        {"signature: all zero", [](std::string&, std::string& s, PublicKey&) { s.assign(384, '\0'); }},
        {"key: another modulus", [](std::string&, std::string&, PublicKey& k) { k.modulus[383] ^= 0x02; }},
        {"key: empty modulus", [](std::string&, std::string&, PublicKey& k) { k.modulus.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = message;
        std::string changedSignature = *signature;
        PublicKey changedKey = pub;
        c.change(body, changedSignature, changedKey);
        auto verdict = verifyPkcs1Sha256(changedKey, sha256(body), changedSignature);
        ASSERT_FALSE(verdict.has_value());
        EXPECT_FALSE(verdict.error().message().empty());
    }
}

// The modulus length is that of the number, so zero bytes in front of the modulus change nothing.
TEST(Verify, ZeroBytesBeforeTheModulusDoNotChangeItsLength) {
    const PrivateKey* key = generatedKey();
    ASSERT_NE(key, nullptr);
    auto signature = key->sign(message);
    ASSERT_TRUE(signature.has_value());
    PublicKey padded{std::string(2, '\0') + key->publicKey().modulus};
    EXPECT_TRUE(verifyPkcs1Sha256(padded, sha256(message), *signature).has_value());
    EXPECT_FALSE(verifyPkcs1Sha256(padded, sha256(message), std::string(2, '\0') + *signature).has_value());
}

TEST(PrivateKey, PemRoundTripKeepsTheKey) {
    const PrivateKey* key = generatedKey();
    ASSERT_NE(key, nullptr);
    const std::string pem = key->pem();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem.ends_with("\n-----END PRIVATE KEY-----\n"));

    auto back = PrivateKey::fromPem(pem);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->pem(), pem);
    EXPECT_EQ(back->keyDocument(), key->keyDocument());
    // PKCS#1 v1.5 signatures are deterministic: the same key gives the same bytes.
    auto original = key->sign(message);
    auto reread = back->sign(message);
    ASSERT_TRUE(original.has_value());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, *original);

    // Carriage returns and text around the block, as editors and mail leave them.
    std::string crlf = "a key:\r\n";
    for (char c : pem) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    auto fromCrlf = PrivateKey::fromPem(crlf + "trailing words\r\n");
    ASSERT_TRUE(fromCrlf.has_value()) << fromCrlf.error().message();
    EXPECT_EQ(fromCrlf->keyDocument(), key->keyDocument());
}

TEST(PrivateKey, FromPemRejectsWhatIsNotAnRsaPkcs8Key) {
    const PrivateKey* key = generatedKey();
    ASSERT_NE(key, nullptr);
    auto der = platform::der::unarmour("PRIVATE KEY", key->pem());
    ASSERT_TRUE(der.has_value());
    auto parts = platform::der::decodePrivateKeyInfo(*der);
    ASSERT_TRUE(parts.has_value());

    auto withExponent3 = *parts;
    withExponent3.publicExponent = "\x03";
    std::string otherAlgorithm = *der;
    const std::size_t oid = otherAlgorithm.find("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01");
    ASSERT_NE(oid, std::string::npos);
    otherAlgorithm[oid + 8] = '\x0B';

    const auto armour = [](std::string_view bytes) { return platform::der::armour("PRIVATE KEY", bytes); };
    const struct {
        const char* name;
        std::string pem;
    } cases[] = {
        {"empty text", ""},
        {"no block", "just some words\n"},
        {"another label", platform::der::armour("RSA PRIVATE KEY", *der)},
        {"no end line", key->pem().substr(0, 200)},
        {"empty block", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"},
        {"not base64", "-----BEGIN PRIVATE KEY-----\nMII*BAD\n-----END PRIVATE KEY-----\n"},
        {"cut short", armour(der->substr(0, der->size() / 2))},
        {"a byte after the key", armour(*der + '\0')},
        {"public exponent 3", armour(platform::der::encodePrivateKeyInfo(withExponent3))},
        {"not an RSA key", armour(otherAlgorithm)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = PrivateKey::fromPem(c.pem);
        ASSERT_FALSE(read.has_value());
        EXPECT_FALSE(read.error().message().empty());
    }
}

struct OpensslKey {
    std::string name;
    std::string pemPath;
    std::string expectedDocument;
};

#ifndef _WIN32
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Runs a shell command; its standard output, or nullopt when it fails.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

// The document of a key, from openssl's own reading of its modulus.
std::optional<std::string> opensslDocument(const std::string& pemPath) {
    auto modulus = run("openssl rsa -in '" + pemPath + "' -noout -modulus");
    if (!modulus || !modulus->starts_with("Modulus=")) return std::nullopt;
    std::string hex = modulus->substr(8);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    auto bytes = base::hexDecode(hex);
    if (!bytes) return std::nullopt;
    return std::string(documentHead) + base::base64Encode(*bytes) + std::string(documentTail);
}
#endif

// Keys that openssl wrote: a fresh one on Linux, and on both targets the development key that
// the build made, next to the document that the build wrote for it.
std::vector<OpensslKey> opensslKeys() {
    std::vector<OpensslKey> keys;
#ifndef _WIN32
    const std::string folder = testsupport::scratchFolder("openssl-key");
    const std::string path = folder + "/key.pem";
    if (run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out '" + path + "' 2>/dev/null")) {
        if (auto document = opensslDocument(path)) keys.push_back({"fresh openssl key", path, *document});
    }
    if (keys.empty()) ADD_FAILURE() << "openssl could not make a key";
#endif
    const std::string dev = testsupport::devPrivateKey();
    if (!dev.empty()) {
        const std::string document =
            readFile((std::filesystem::path(dev).parent_path() / "publisher-key.xml").string());
        keys.push_back({"development key", dev, document});
    }
    return keys;
}

TEST(PrivateKey, KeysWrittenByOpensslReadBackWithTheirDocument) {
    const auto keys = opensslKeys();
    if (keys.empty()) GTEST_SKIP() << "built with a given publisher key: no development key to read";
    for (const OpensslKey& k : keys) {
        SCOPED_TRACE(k.name);
        const std::string pem = readFile(k.pemPath);
        ASSERT_FALSE(pem.empty());
        auto key = PrivateKey::fromPem(pem);
        ASSERT_TRUE(key.has_value()) << key.error().message();
        EXPECT_EQ(key->keyDocument(), k.expectedDocument);
        EXPECT_EQ(key->keyDocument().size(), 583u);
        // Our writer gives openssl's bytes exactly.
        EXPECT_EQ(key->pem(), pem);
        auto signature = key->sign(message);
        ASSERT_TRUE(signature.has_value()) << signature.error().message();
        EXPECT_TRUE(verifyPkcs1Sha256(key->publicKey(), sha256(message), *signature).has_value());
    }
}

#ifndef _WIN32
TEST(Openssl, SignaturesAndKeysCrossBetweenOpensslAndUs) {
    const PrivateKey* ours = generatedKey();
    ASSERT_NE(ours, nullptr);
    const std::string folder = testsupport::scratchFolder("openssl-cross");
    const std::string body = folder + "/body";
    writeFile(body, message);

    // openssl signs with its own key; we verify.
    const std::string theirKey = folder + "/theirs.pem";
    ASSERT_TRUE(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out '" + theirKey +
                    "' 2>/dev/null"));
    ASSERT_TRUE(
        run("openssl dgst -sha256 -sign '" + theirKey + "' -out '" + folder + "/theirs.sig' '" + body + "'"));
    auto theirs = PrivateKey::fromPem(readFile(theirKey));
    ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
    const std::string theirSignature = readFile(folder + "/theirs.sig");
    EXPECT_TRUE(verifyPkcs1Sha256(theirs->publicKey(), sha256(message), theirSignature).has_value());
    EXPECT_FALSE(verifyPkcs1Sha256(ours->publicKey(), sha256(message), theirSignature).has_value());

    // We sign with our key; openssl reads our PEM and verifies.
    const std::string ourKey = folder + "/ours.pem";
    writeFile(ourKey, ours->pem());
    auto signature = ours->sign(message);
    ASSERT_TRUE(signature.has_value());
    writeFile(folder + "/ours.sig", *signature);
    ASSERT_TRUE(run("openssl pkey -in '" + ourKey + "' -pubout -out '" + folder + "/ours.pub' 2>/dev/null"));
    EXPECT_TRUE(run("openssl dgst -sha256 -verify '" + folder + "/ours.pub' -signature '" + folder +
                    "/ours.sig' '" + body + "' >/dev/null"));
    auto rewritten = run("openssl pkey -in '" + ourKey + "'");
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(*rewritten, ours->pem());
    EXPECT_EQ(opensslDocument(ourKey), ours->keyDocument());
}
#endif

}  // namespace
