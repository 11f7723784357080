/*
 * Checks the case mappings, the white-space test and the lower-casing of UTF-8 strings from
 * base/unicode.h. Two tables drive simpleLower and simpleFold with single numbers, some of which
 * are no characters at all. White space is compared with a second definition over the whole code
 * space. The string tests build on this: toLower is held to fixed byte strings and then, for every
 * code point outside the surrogates, to what simpleLower and appendUtf8 give together. The tests
 * share only constant tables, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

// Known answers of the simple mappings. They run on both targets; on Linux the comparison with an
// independent library over every code point (tables_test.cpp) shows the rest of the table, and
// both targets compile the one generated table.

namespace {

struct Mapping {
    char32_t from;
    char32_t to;
    const char* what;
};

// Rows with two equal numbers matter as much as the others: '@' and '[' sit right beside the
// capitals and catch a range that is one too wide. The answer is a single code point, so U+0130
// gives a plain 0x69 with no combining dot after it.
const Mapping lowerCases[] = {
    {'A', 'a', "ASCII capital"},
    {'Z', 'z', "last ASCII capital"},
    {'a', 'a', "ASCII small"},
    {'@', '@', "just before A"},
    {'[', '[', "just after Z"},
    {0, 0, "NUL"},
    {0xC0, 0xE0, "Latin-1 capital"},
    {0xD7, 0xD7, "multiplication sign between the Latin-1 capitals"},
    {0xDF, 0xDF, "sharp s, no simple capital"},
    {0x100, 0x101, "alternating block, capital"},
    {0x101, 0x101, "alternating block, small"},
    {0x178, 0xFF, "Y with diaeresis, far away"},
    {0x130, 0x69, "capital I with dot"},
    {0x131, 0x131, "dotless i"},
    {0x1C4, 0x1C6, "DZ with caron"},
    {0x1C5, 0x1C6, "title-case Dz with caron"},
    {0x399, 0x3B9, "Greek capital iota"},
    {0x3A3, 0x3C3, "Greek capital sigma"},
    {0x3C2, 0x3C2, "final sigma"},
    {0x3F4, 0x3B8, "capital theta symbol"},
    {0x1F88, 0x1F80, "Greek title case with prosgegrammeni"},
    {0x400, 0x450, "Cyrillic"},
    {0x42F, 0x44F, "Cyrillic"},
    {0x531, 0x561, "Armenian"},
    {0x10A0, 0x2D00, "Georgian"},
    {0x13A0, 0xAB70, "Cherokee"},
    {0x1E9E, 0xDF, "capital sharp s"},
    {0x2126, 0x3C9, "Ohm sign"},
    {0x212A, 0x6B, "Kelvin sign"},
    {0x212B, 0xE5, "Angstrom sign"},
    {0x2160, 0x2170, "Roman numeral"},
    {0x24B6, 0x24D0, "circled letter"},
    {0xFF21, 0xFF41, "full-width letter"},
    {0x10400, 0x10428, "Deseret, outside the BMP"},
    {0x104B0, 0x104D8, "Osage"},
    {0x1E921, 0x1E943, "last Adlam capital"},
    {0x4E2D, 0x4E2D, "ideograph"},
    {0x1F600, 0x1F600, "emoji"},
    {0xD800, 0xD800, "surrogate"},
    {0x10FFFF, 0x10FFFF, "last code point"},
    {0x110000, 0x110000, "beyond the code space"},
};

// Folding is not lower-casing. U+13A0 lowers to U+AB70 in the table above but folds to itself, and
// U+AB70 folds back to it. U+0130 stays as it is here though it lowers to 0x69, while final sigma
// U+03C2 changes here and not there.
const Mapping foldCases[] = {
    {'A', 'a', "ASCII capital"},
    {'[', '[', "just after Z"},
    {0xB5, 0x3BC, "micro sign"},
    {0xDF, 0xDF, "sharp s, full folding only"},
    {0x130, 0x130, "capital I with dot, full and Turkic foldings only"},
    {0x17F, 0x73, "long s"},
    {0x345, 0x3B9, "combining ypogegrammeni"},
    {0x3C2, 0x3C3, "final sigma"},
    {0x1E9E, 0xDF, "capital sharp s, status S"},
    {0x1F88, 0x1F80, "Greek title case, status S"},
    {0x212A, 0x6B, "Kelvin sign"},
    {0x13F8, 0x13F0, "Cherokee small folds to the capital"},
    {0xAB70, 0x13A0, "Cherokee small folds to the capital"},
    {0x13A0, 0x13A0, "Cherokee capital"},
    {0x10400, 0x10428, "Deseret"},
    {0xD800, 0xD800, "surrogate"},
    {0x110000, 0x110000, "beyond the code space"},
};

TEST(Case, SimpleLowerKnownMappings) {
    for (const auto& m : lowerCases) {
        EXPECT_EQ(static_cast<unsigned>(base::simpleLower(m.from)), static_cast<unsigned>(m.to))
            << std::hex << "U+" << static_cast<unsigned>(m.from) << ", " << m.what;
    }
}

TEST(Case, SimpleFoldKnownMappings) {
    for (const auto& m : foldCases) {
        EXPECT_EQ(static_cast<unsigned>(base::simpleFold(m.from)), static_cast<unsigned>(m.to))
            << std::hex << "U+" << static_cast<unsigned>(m.from) << ", " << m.what;
    }
}

// The White_Space property of Unicode 15.0, written out by hand.
bool handWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

TEST(Case, WhiteSpaceOverEveryCodePoint) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // ASSERT ends the test at the first difference, where EXPECT would go on and could report
        // a failure for each of more than a million code points.
        ASSERT_EQ(base::isWhiteSpace(c), handWhiteSpace(c)) << std::hex << "U+" << static_cast<unsigned>(c);
    }
    // Not White_Space, though they look blank or break words.
    for (char32_t c : {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x180E, 0x1C, 0x1F}) {
        EXPECT_FALSE(base::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
    }
}

// U+FFFD in UTF-8, as a macro so that the compiler joins it with the string literals beside it.
#define REP "\xEF\xBF\xBD"

// The texts are std::string because one row holds a NUL; that row gives its length of 3, as a
// plain literal would end at the NUL.
struct LowerCase {
    const char* name;
    std::string input;
    std::string lower;
};

// A hex escape takes in every hex digit after it, so an e or B that follows one is written as an
// escape too (\x65, \x42). Each byte outside a valid sequence becomes its own U+FFFD: of A FF 42
// C0 AF C3, the two letters are lowered and the other four bytes give four replacements.
const LowerCase toLowerCases[] = {
    {"empty", "", ""},
    {"ascii path", "Data/Vor Kalimet.EXE", "data/vor kalimet.exe"},
    {"latin", "\xC3\x80\xC3\x89\xC3\x8E Stra\xC3\x9F\x65", "\xC3\xA0\xC3\xA9\xC3\xAE stra\xC3\x9F\x65"},
    {"greek, final sigma stays", "\xCE\xA3\xCE\x91\xCE\xA3 \xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83 \xCF\x82"},
    {"cyrillic", "\xD0\x9A\xD0\xB0\xD0\x9B\xD0\x98", "\xD0\xBA\xD0\xB0\xD0\xBB\xD0\xB8"},
    {"dotted capital I becomes plain i", "\xC4\xB0stanbul", "istanbul"},
    {"sign letters", "\xE2\x84\xAA\xE2\x84\xA6", "k\xCF\x89"},  // Kelvin, Ohm
    {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},            // 3 bytes to 2
    {"deseret, four bytes", "\xF0\x90\x90\x80x", "\xF0\x90\x90\xA8x"},
    {"no case", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 123",
     "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 123"},
    {"mixed scripts", "A\xCE\x91\xD0\x90\xD4\xB1\xE1\x82\xA0",
     "a\xCE\xB1\xD0\xB0\xD5\xA1\xE2\xB4\x80"},  // Latin, Greek, Cyrillic, Armenian, Georgian
    {"bad bytes", "A\xFF\x42\xC0\xAF\xC3", "a" REP "b" REP REP REP},
    {"encoded surrogate", "\xED\xA0\x80", REP REP REP},
    {"nul kept", std::string("A\0B", 3), std::string("a\0b", 3)},
};

TEST(Case, ToLowerMapsEveryCharacter) {
    for (const auto& c : toLowerCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::toLower(c.input), c.lower);
    }
}

TEST(Case, ToLowerAgreesWithSimpleLowerOnEveryCodePoint) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // appendUtf8 writes a surrogate as three bytes, which toLower turns into three U+FFFD,
        // while the expected string would keep the encoded form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string one;
        base::appendUtf8(one, c);
        std::string expected;
        base::appendUtf8(expected, base::simpleLower(c));
        // This ties the string form to the single mapping; whether the mapping itself is right is
        // for the known answers in lowerCases.
        ASSERT_EQ(base::toLower(one), expected) << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
