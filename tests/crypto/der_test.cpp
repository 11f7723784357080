#include "platform/signing/der.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::der::decodePrivateKeyInfo;
using platform::der::encodePrivateKeyInfo;
using platform::der::RsaPrivateKey;

// Small numbers with and without the top bit set, so that both integer forms are written.
RsaPrivateKey sampleKey() {
    RsaPrivateKey key;
    key.modulus = std::string("\xC3") + std::string(299, '\x5A');  // long form of the length
    key.publicExponent = std::string("\x01\x00\x01", 3);
    key.privateExponent = std::string(200, '\x81');
    key.prime1 = "\x7F\x01";
    key.prime2 = "\x80";
    key.exponent1 = "\x01";
    key.exponent2 = "";  // zero
    key.coefficient = "\xFF\xFF";
    return key;
}

TEST(Der, PrivateKeyInfoRoundTripsAndHasTheExpectedFrame) {
    const RsaPrivateKey key = sampleKey();
    const std::string der = encodePrivateKeyInfo(key);
    // SEQUENCE, version 0, rsaEncryption with NULL parameters, then the OCTET STRING.
    EXPECT_EQ(der.substr(4, 18),
              std::string("\x02\x01\x00\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 18));
    auto back = decodePrivateKeyInfo(der);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->modulus, key.modulus);
    EXPECT_EQ(back->publicExponent, key.publicExponent);
    EXPECT_EQ(back->privateExponent, key.privateExponent);
    EXPECT_EQ(back->prime1, key.prime1);
    EXPECT_EQ(back->prime2, key.prime2);
    EXPECT_EQ(back->exponent1, key.exponent1);
    EXPECT_EQ(back->exponent2, key.exponent2);
    EXPECT_EQ(back->coefficient, key.coefficient);
    EXPECT_EQ(encodePrivateKeyInfo(*back), der);
    // Numbers given with zero bytes in front are written in their shortest form.
    RsaPrivateKey padded = key;
    padded.prime2 = std::string(3, '\0') + padded.prime2;
    EXPECT_EQ(encodePrivateKeyInfo(padded), der);
}

TEST(Der, EveryTruncationAndEveryAdditionFails) {
    const std::string der = encodePrivateKeyInfo(sampleKey());
    for (std::size_t length = 0; length < der.size(); ++length) {
        EXPECT_FALSE(decodePrivateKeyInfo(der.substr(0, length)).has_value()) << "length " << length;
    }
    EXPECT_FALSE(decodePrivateKeyInfo(der + '\0').has_value());
}

TEST(Der, NonCanonicalFormsFail) {
    const std::string der = encodePrivateKeyInfo(sampleKey());
    ASSERT_EQ(static_cast<unsigned char>(der[1]), 0x82);  // the outer length in two bytes
    struct Case {
        const char* name;
        std::string der;
        const char* reason;
    };
    std::string indefinite = der;
    indefinite[1] = '\x80';
    std::string version1 = der;
    version1[6] = '\x01';
    std::string longerLength = std::string("\x30\x83\x00", 3) + der.substr(2);
    // prime2 is the INTEGER 00 80; 00 7F is not the shortest form.
    const std::size_t prime2 = der.find(std::string("\x02\x02\x00\x80", 4));
    ASSERT_NE(prime2, std::string::npos);
    std::string nonMinimal = der;
    nonMinimal[prime2 + 3] = '\x7F';
    const Case cases[] = {
        {"indefinite length", indefinite, "indefinite length"},
        {"version 1", version1, "unsupported version"},
        {"length in more bytes than needed", longerLength, "non-minimal length"},
        {"integer with a needless zero byte", nonMinimal, "non-minimal integer"},
        {"not a sequence", "\x04" + der.substr(1), "unexpected element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodePrivateKeyInfo(c.der);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_NE(decoded.error().message().find(c.reason), std::string::npos) << decoded.error().message();
    }
}

TEST(Der, ArmourWritesLinesOf64AndReadsBack) {
    const std::string der = encodePrivateKeyInfo(sampleKey());
    const std::string pem = platform::der::armour("PRIVATE KEY", der);
    std::size_t lines = 0;
    std::size_t start = 0;
    for (std::size_t end = pem.find('\n'); end != std::string::npos; end = pem.find('\n', start)) {
        const std::string line = pem.substr(start, end - start);
        if (!line.starts_with("-----")) {
            EXPECT_LE(line.size(), 64u);
        }
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(start, pem.size()) << "the last line ends with a line feed";
    EXPECT_GT(lines, 3u);
    auto back = platform::der::unarmour("PRIVATE KEY", pem);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, der);
    EXPECT_FALSE(platform::der::unarmour("PUBLIC KEY", pem).has_value());
}

}  // namespace
