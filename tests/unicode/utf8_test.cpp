/*
 * Checks the conversions between UTF-8, code points and UTF-16 in base/unicode.h. One table serves
 * both decodeUtf8, walked from position to position, and sanitizeUtf8, so the two must agree on
 * what a bad byte is. Loops over every code point and code unit then take appendUtf8, toUtf16 and
 * fromUtf16 there and back. Surrogates are the point where the two halves differ: decodeUtf8
 * refuses their three-byte form, while the UTF-16 conversions carry it both ways so that unpaired
 * units are not lost.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace {

using namespace std::string_literals;

// The UTF-8 form of U+FFFD.
#define REP "\xEF\xBF\xBD"
// The same character as REP, as a number for the lists of code points.
constexpr char32_t R = base::replacementCharacter;

// codec_test.cpp has a DecodeCase with other fields; the anonymous namespaces keep the two types
// apart.
struct DecodeCase {
    const char* name;
    std::string input;
    std::vector<char32_t> codePoints;  // what decodeUtf8 gives, position by position
    std::string sanitized;
};

// A bad sequence costs one U+FFFD for each byte, not one for the whole sequence. In E2 82 7A the
// lead lacks its third byte and is replaced alone, 82 is then a continuation without a lead and is
// replaced too, and z is read as usual. Overlong forms, surrogates and values above U+10FFFF are
// refused at their first byte in the same way, so F4 90 80 80 gives four.
const DecodeCase decodeCases[] = {
    {"ascii", "Az~", {'A', 'z', '~'}, "Az~"},
    {"nul is a character", "a\0b"s, {'a', 0, 'b'}, "a\0b"s},
    {"two bytes", "\xC3\xA9", {0xE9}, "\xC3\xA9"},
    {"smallest of each length",
     "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80",
     {0x80, 0x800, 0x10000},
     "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"},
    {"largest of each length",
     "\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
     {0x7FF, 0xFFFF, 0x10FFFF},
     "\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {0xD7FF, 0xE000}, "\xED\x9F\xBF\xEE\x80\x80"},
    {"lone continuation", "a\x80z", {'a', R, 'z'}, "a" REP "z"},
    {"run of continuations", "\xBF\x80\x80", {R, R, R}, REP REP REP},
    {"truncated two-byte at end", "a\xC3", {'a', R}, "a" REP},
    {"truncated three-byte, one byte per U+FFFD", "\xE2\x82z", {R, R, 'z'}, REP REP "z"},
    {"truncated four-byte", "\xF0\x9F\x98", {R, R, R}, REP REP REP},
    {"lead cut short by another lead", "\xE2\xC3\xA9", {R, 0xE9}, REP "\xC3\xA9"},
    {"overlong slash C0 AF", "\xC0\xAF", {R, R}, REP REP},
    {"overlong C1", "\xC1\xBF", {R, R}, REP REP},
    {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}, REP REP REP},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", {R, R, R, R}, REP REP REP REP},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, REP REP REP REP},
    {"F5 and above start nothing", "\xF5\x80\xF8\xFE\xFF", {R, R, R, R, R}, REP REP REP REP REP},
    {"encoded high surrogate", "\xED\xA0\x80", {R, R, R}, REP REP REP},
    {"encoded low surrogate", "\xED\xBF\xBF", {R, R, R}, REP REP REP},
    {"good after bad", "\xFF\xE2\x82\xAC", {R, 0x20AC}, REP "\xE2\x82\xAC"},
};

// Writes bytes as hex pairs, so that a failure message can show invalid UTF-8: C3 A9 becomes "C3
// A9 ". The loop variable must be unsigned, as a negative char shifted right would index before
// the digits.
std::string describe(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
        out += ' ';
    }
    return out;
}

TEST(Utf8, DecodeTakesWholeValidSequencesAndOneByteOtherwise) {
    for (const auto& c : decodeCases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.input));
        std::vector<char32_t> got;
        std::size_t consumed = 0;
        // The loop has no step of its own and moves on by the decoded length, so the check for at
        // least 1 below also keeps it from running for ever.
        for (std::size_t pos = 0; pos < c.input.size();) {
            const base::Decoded d = base::decodeUtf8(c.input, pos);
            ASSERT_GE(d.length, 1u);
            ASSERT_LE(pos + d.length, c.input.size());
            // The flag tells a bad byte from a genuine U+FFFD in the input, which decodes as valid
            // with a length of 3.
            if (!d.valid) {
                EXPECT_EQ(d.length, 1u);
                EXPECT_EQ(d.codePoint, R);
            }
            got.push_back(d.codePoint);
            pos += d.length;
            // pos ends with the loop, so its last value is kept here for the check that the whole
            // input was used.
            consumed = pos;
        }
        EXPECT_EQ(consumed, c.input.size());
        EXPECT_EQ(got, c.codePoints);
    }
}

TEST(Utf8, SanitizeReplacesEachBadByte) {
    for (const auto& c : decodeCases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.input));
        EXPECT_EQ(describe(base::sanitizeUtf8(c.input)), describe(c.sanitized));
    }
}

TEST(Utf8, EveryCodePointSurvivesAppendThenDecode) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        std::string bytes;
        base::appendUtf8(bytes, cp);
        // The shortest form is required: U+007F takes one byte and U+0080 two, U+07FF two and
        // U+0800 three, U+FFFF three and U+10000 four.
        const std::size_t expectedLength = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(bytes.size(), expectedLength) << std::hex << static_cast<unsigned>(cp);
        const base::Decoded d = base::decodeUtf8(bytes, 0);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Surrogates get their three-byte form, which the decoder refuses.
            ASSERT_FALSE(d.valid) << std::hex << static_cast<unsigned>(cp);
            // ED leads the encoded surrogates, for instance ED A0 80 for U+D800; it shows that
            // appendUtf8 did not write U+FFFD instead, which has three bytes as well.
            ASSERT_EQ(bytes[0], '\xED');
            continue;
        }
        ASSERT_TRUE(d.valid) << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(d.codePoint, cp);
        ASSERT_EQ(d.length, bytes.size());
    }
}

// A number past the code space is appended as the three bytes of U+FFFD and not as a four-byte
// form.
TEST(Utf8, AppendWritesNothingBeyondTheLastCodePoint) {
    std::string bytes;
    base::appendUtf8(bytes, 0x110000);
    EXPECT_EQ(bytes, REP);
}

// units is none when the input holds a NUL, at whatever position; bad bytes are no reason for
// none, they become U+FFFD.
struct Utf16Case {
    const char* name;
    std::string input;
    std::optional<std::u16string> units;
};

// U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
// give DE00. An encoded surrogate becomes its one unit, but only when it is complete: ED A0 alone
// gives two U+FFFD.
const Utf16Case utf16Cases[] = {
    {"empty", "", u""},
    {"ascii", "Vor Kalimet", u"Vor Kalimet"},
    {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
    {"four bytes become a surrogate pair", "a\xF0\x9F\x98\x80z", u"a\xD83D\xDE00z"},
    {"last code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    {"encoded high surrogate is one unit", "a\xED\xA0\x80z", std::u16string{u'a', char16_t(0xD800), u'z'}},
    {"encoded low surrogate is one unit", "\xED\xBF\xBF", std::u16string{char16_t(0xDFFF)}},
    {"two encoded surrogates give their two units", "\xED\xA0\xBD\xED\xB8\x80", u"\xD83D\xDE00"},
    {"truncated encoded surrogate", "\xED\xA0", u"\uFFFD\uFFFD"},
    {"bad bytes", "\x80\xC0\xAF\xF5", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"truncated sequence", "\xE2\x82", u"\uFFFD\uFFFD"},
    {"nul inside", "a\0b"s, std::nullopt},
    {"nul alone", "\0"s, std::nullopt},
    {"nul at the end", "abc\0"s, std::nullopt},
};

TEST(Utf16, ToUtf16) {
    for (const auto& c : utf16Cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.input));
        const std::optional<std::u16string> got = base::toUtf16(c.input);
        // This must stop the test on a mismatch, or the row's empty optional could be read below.
        ASSERT_EQ(got.has_value(), c.units.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.units);
        }
    }
}

struct FromUtf16Case {
    const char* name;
    std::u16string units;
    std::string bytes;
};

// A high surrogate pairs only with a low one right after it. In D800 D83D DE00 the first unit
// therefore stands alone and takes three bytes, and the other two join into the four bytes of
// U+1F600.
const FromUtf16Case fromUtf16Cases[] = {
    {"empty", u"", ""},
    {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
    {"high surrogate alone", std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xED\xA0\x80\x62"},
    {"high surrogate at the end", std::u16string{u'a', char16_t(0xDBFF)}, "a\xED\xAF\xBF"},
    {"low surrogate alone", std::u16string{char16_t(0xDC00)}, "\xED\xB0\x80"},
    {"pair in the wrong order", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
     "\xED\xB8\x80\xED\xA0\xBD"},
    {"two high surrogates then a low", std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)},
     "\xED\xA0\x80\xF0\x9F\x98\x80"},
    {"nul unit", std::u16string(1, u'\0'), "\0"s},
};

// The round trip holds from units to bytes and back. From bytes it need not: two encoded
// surrogates that form a pair become D83D DE00 in UTF-16 and return as one four-byte sequence.
TEST(Utf16, FromUtf16KeepsUnpairedSurrogatesAndRoundTrips) {
    for (const auto& c : fromUtf16Cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = base::fromUtf16(c.units);
        EXPECT_EQ(describe(bytes), describe(c.bytes));
        // toUtf16 gives none for a NUL, so this row has no way back.
        if (c.units.find(u'\0') != std::u16string::npos) continue;
        const std::optional<std::u16string> back = base::toUtf16(bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.units);
    }
}

TEST(Utf16, EveryCodeUnitAndCodePointRoundTrips) {
    // Starts at 1 because toUtf16 refuses a NUL. The counter is wider than a code unit, as a
    // char16_t would wrap at 0xFFFF and never end the loop.
    for (char32_t unit = 1; unit <= 0xFFFF; ++unit) {
        const std::u16string units(1, static_cast<char16_t>(unit));
        const std::optional<std::u16string> back = base::toUtf16(base::fromUtf16(units));
        ASSERT_TRUE(back.has_value()) << std::hex << static_cast<unsigned>(unit);
        ASSERT_EQ(*back, units) << std::hex << static_cast<unsigned>(unit);
    }
    // Code points from U+10000 up need a surrogate pair, which single units cannot cover, hence
    // the second loop and the size of 2.
    for (char32_t cp = 0x10000; cp <= 0x10FFFF; ++cp) {
        std::string bytes;
        base::appendUtf8(bytes, cp);
        const std::optional<std::u16string> units = base::toUtf16(bytes);
        ASSERT_TRUE(units.has_value());
        ASSERT_EQ(units->size(), 2u) << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(base::fromUtf16(*units), bytes) << std::hex << static_cast<unsigned>(cp);
    }
}

}  // namespace
