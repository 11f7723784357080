/*
 * Checks the base64, hex and JSON-quoting functions of base/codec.h. The decoders return a Result,
 * so each table row expects either bytes or an error, and the tests look at which one came before
 * they read it. For base64 the error text is compared in full, with the offset of the offending
 * byte; for hex it only has to be non-empty. The encoders are held to fixed vectors or to an
 * independently built string, and their output is fed back to the decoders to show that nothing is
 * lost.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace std::string_literals;

// badOffset is read only when bytes is none. It counts every byte of the text, skipped line breaks
// included, and equals the size of the text when the input ends too early, as with "QQ=" and 3.
struct DecodeCase {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;  // none: an error at `badOffset`
    std::size_t badOffset = 0;
};

// Only CR and LF are skipped, wherever they stand; a space or tab is an error. Padding needs two
// characters before it, so "Q===" fails at offset 1, and nothing but line breaks may follow a
// finished padding. In "QR==" the sextets are 010000 and 010001: the first eight bits give 0x41,
// 'A', and the four left over are dropped although one of them is set. The "every sextet value"
// row passes its length of 48 because its first byte is a NUL.
const DecodeCase base64Cases[] = {
    {"empty", "", ""},
    {"only line breaks", "\r\n\r\n", ""},
    {"one byte", "QQ==", "A"},
    {"two bytes", "QUI=", "AB"},
    {"three bytes", "QUJD", "ABC"},
    {"two quanta", "QUJDRA==", "ABCD"},
    {"every sextet value", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
     std::string(
         "\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51\x55\x97\x61\x96\x9B\x71\xD7\x9F"
         "\x82\x18\xA3\x92\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E\xBB\xF3\xDF\xBF",
         48)},
    {"plus and slash", "+/+/", "\xFB\xFF\xBF"},
    {"CR LF between quanta", "QUJD\r\nRA==", "ABCD"},
    {"CR and LF inside a quantum", "Q\rU\nJ\r\nD", "ABC"},
    {"line breaks around and inside the padding", "\r\nQQ=\r\n=\r\n", "A"},
    {"non-zero unused bits are accepted", "QR==", "A"},
    {"missing padding, two characters", "QQ", std::nullopt, 2},
    {"missing padding, three characters", "QUJ", std::nullopt, 3},
    {"half the padding", "QQ=", std::nullopt, 3},
    {"a lone character", "QUJDR", std::nullopt, 5},
    {"space inside", "QUJD RA==", std::nullopt, 4},
    {"space in front", " QUJD", std::nullopt, 0},
    {"tab after the padding", "QQ==\t", std::nullopt, 4},
    {"url alphabet", "QUJD-_==", std::nullopt, 4},
    {"nul", "QU\0D"s, std::nullopt, 2},
    {"byte above ASCII", "QUJD\xC3\xA9", std::nullopt, 4},
    {"padding first", "=QUJ", std::nullopt, 0},
    {"padding after one character", "Q===", std::nullopt, 1},
    {"three padding characters", "QQ===", std::nullopt, 4},
    {"data after the padding", "QQ==QUJD", std::nullopt, 4},
    {"data after one padding", "QUI=QQ==", std::nullopt, 4},
    {"character inside the padding", "QQ=A", std::nullopt, 3},
    {"offset counts skipped line breaks", "\r\n\r\nQ!", std::nullopt, 5},
};

TEST(Base64, DecodeTable) {
    for (const auto& c : base64Cases) {
        SCOPED_TRACE(c.name);
        const base::Result<std::string> got = base::base64Decode(c.text);
        if (c.bytes) {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a success here, nor size() on an error below.
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *c.bytes);
        } else {
            ASSERT_FALSE(got.has_value()) << "decoded " << got->size() << " bytes";
            EXPECT_EQ(got.error().message(),
                      "illegal base64 data at input byte " + std::to_string(c.badOffset));
            EXPECT_EQ(got.error().cause(), nullptr);
            EXPECT_FALSE(got.error().hasCode());
        }
    }
}

// RFC 4648, section 10.
const std::pair<const char*, const char*> base64Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

// The vectors cover no padding, one and two padding characters, in both directions.
TEST(Base64, StandardVectorsBothWays) {
    for (const auto& [bytes, text] : base64Vectors) {
        EXPECT_EQ(base::base64Encode(bytes), text);
        const auto decoded = base::base64Decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base64, EncodeThenDecodeRoundTripsEveryLengthAndByte) {
    std::string bytes;
    unsigned state = 12345;
    // At the top of each round bytes holds exactly `length` bytes, as one is added at the end, so
    // the lengths 0 to 400 are all tested and the byte added last is not.
    for (int length = 0; length <= 400; ++length) {
        const std::string text = base::base64Encode(bytes);
        // Four characters for each group of three bytes, a started group counting as whole: 4
        // bytes give (4 + 2) / 3 * 4 = 8.
        ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        const auto decoded = base::base64Decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        ASSERT_EQ(*decoded, bytes) << text;
        // Bytes 0..255 first, then a pseudo-random tail.
        state = state * 1103515245u + 12345u;
        // The cast keeps the low eight bits of the shifted state. The seed is fixed, so a failure
        // repeats on the next run.
        bytes.push_back(static_cast<char>(length < 256 ? length : static_cast<int>(state >> 16)));
    }
}

TEST(Base64, DecodesA512CharacterTextWrappedAt64) {
    std::string bytes;
    // 384 bytes are 128 groups of three, which makes 512 characters without padding. The step 7 is
    // odd, so the first 256 bytes take every value once.
    for (int i = 0; i < 384; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
    const std::string text = base::base64Encode(bytes);
    ASSERT_EQ(text.size(), 512u);
    std::string wrapped;
    // Eight lines, each with CR LF after it, the last one too, so the decoder also meets a line
    // break at the very end.
    for (std::size_t i = 0; i < text.size(); i += 64) wrapped += text.substr(i, 64) + "\r\n";
    const auto decoded = base::base64Decode(wrapped);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, bytes);
}

struct HexCase {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;  // none: an error
};

// Rows such as "0g", "0x12" and "-1" have an even length, so it is the character that must be
// refused and not the length. The s suffix keeps the NUL in "1\0", which makes it two characters.
const HexCase hexCases[] = {
    {"empty", "", ""},
    {"lower case", "00ff7f80", "\x00\xFF\x7F\x80"s},
    {"upper case", "00FF7F80", "\x00\xFF\x7F\x80"s},
    {"mixed case", "aBcD", "\xAB\xCD"},
    {"all digits", "0123456789", "\x01\x23\x45\x67\x89"},
    {"odd length", "abc", std::nullopt},
    {"one digit", "a", std::nullopt},
    {"letter after f", "0g", std::nullopt},
    {"capital after F", "0G", std::nullopt},
    {"prefix", "0x12", std::nullopt},
    {"space", "12 34", std::nullopt},
    {"line feed at the end", "1234\n", std::nullopt},
    {"sign", "-1", std::nullopt},
    {"nul", "1\0"s, std::nullopt},
    {"byte above ASCII", "12\xC3\xA9", std::nullopt},
};

TEST(Hex, DecodeTable) {
    for (const auto& c : hexCases) {
        SCOPED_TRACE(c.name);
        const base::Result<std::string> got = base::hexDecode(c.text);
        if (c.bytes) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *c.bytes);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_FALSE(got.error().message().empty());
        }
    }
}

TEST(Hex, EncodeIsLowerCaseHighNibbleFirstAndRoundTrips) {
    std::string bytes;
    std::string expected;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
        // Two digits and the terminator that snprintf writes; 10 gives "0a", with the leading
        // zero.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        expected += two;
    }
    const std::string text = base::hexEncode(bytes);
    EXPECT_EQ(text, expected);
    const auto back = base::hexDecode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(base::hexEncode(""), "");
}

TEST(JsonQuote, EscapesQuoteBackslashAndControlCharactersOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"Vor Kalimet.exe", R"("Vor Kalimet.exe")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\x00\x01\n\r\t\x1f"s, R"("\u0000\u0001\u000a\u000d\u0009\u001f")"},
        // The solidus, DEL and bytes above ASCII, valid UTF-8 or not, need no escape.
        {"data/levels/\x7f\xC3\xA9\xFF", "\"data/levels/\x7f\xC3\xA9\xFF\""},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(base::jsonQuote(text), literal) << literal;
}

}  // namespace
