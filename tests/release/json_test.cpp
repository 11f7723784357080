/*
 * Feeds hand-written JSON bodies to decodeRelease and checks either the decoded fields or just
 * that decoding failed; no test pins the text of an error. Most tests are tables of a fragment and
 * its expected outcome, which a loop wraps into a body and decodes, so a new rule usually needs
 * only a new row. The string and name tests look at the Product member through two small helpers,
 * while the others read the release directly. Nothing mutable is shared between tests, so they can
 * run in any order.
 */
#include "update/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The reading rules of release bodies, on the reader alone: what each body decodes to, and which
// bodies fail. verify_test.cpp shows the same rules through verify.

namespace {

using update::json::decodeRelease;

// U+FFFD, the replacement character, as its three UTF-8 bytes. The string tests expect one for
// each unpaired surrogate escape and for each undecodable byte.
const std::string fffd = "\xEF\xBF\xBD";

// Folds a failure into the returned text, so one comparison covers both outcomes and a mismatch
// prints the reader's message. A body without a Product gives "", which stays distinct from a
// failed one.
std::string productOf(const std::string& body) {
    auto r = decodeRelease(body);
    return r ? r->Product : "<failed: " + r.error().message() + ">";
}

// A body whose Product member holds the JSON string literal `literal` (quotes included).
std::string withProduct(const std::string& literal) { return "{\"Product\":" + literal + "}"; }

// `literal` is JSON source with its own quotes, `decoded` the exact bytes expected. Both are
// std::string because a value may contain a NUL, as "a\0b" with its explicit length of 3 does.
struct TextCase {
    const char* name;
    std::string literal;
    std::string decoded;
};

TEST(JsonStrings, EscapesAndReplacements) {
    const TextCase cases[] = {
        {"plain", R"("abc")", "abc"},
        {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"unicode escape", R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
        {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
        {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"lone high surrogate at the end", R"("\ud83d")", fffd},
        {"high surrogate before a letter", R"("\ud83dx")", fffd + "x"},
        {"lone low surrogate", R"("\ude00")", fffd},
        {"high surrogate, then an escape read on its own", R"("\ud83d\u0041")", fffd + "A"},
        {"high surrogate, then a pair", R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {"low before high", R"("\ude00\ud83d")", fffd + fffd},
        {"high surrogate, then a short escape", R"("\ud83d\n")", fffd + "\n"},
        {"valid UTF-8 kept", "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\"",
         "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation byte",
         "\"a\x80"
         "b\"",
         "a" + fffd + "b"},
        {"byte 0xFF", "\"\xFF\"", fffd},
        {"truncated sequence before the quote", "\"\xC3\"", fffd},
        {"overlong slash", "\"\xC0\xAF\"", fffd + fffd},
        {"encoded surrogate", "\"\xED\xA0\x80\"", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
        {"DEL is no control character", "\"\x7F\"", "\x7F"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(productOf(withProduct(c.literal)), c.decoded) << c.name;
    }
}

// The raw NUL row needs its length of 5: without it the string would end at the NUL and the body
// would fail as unterminated instead. Since withProduct appends a brace, the row ending in a
// backslash is read as the escape `\}`, and the unterminated row takes that brace into the string.
TEST(JsonStrings, SyntaxErrorsFail) {
    const std::pair<const char*, std::string> cases[] = {
        {"raw control 0x01", "\"a\x01\""},
        {"raw tab", "\"a\tb\""},
        {"raw line feed", "\"a\nb\""},
        {"raw 0x1F", "\"\x1F\""},
        {"raw NUL", std::string("\"a\0b\"", 5)},
        {"unknown escape", R"("\x41")"},
        {"escaped apostrophe", R"("\'")"},
        {"short unicode escape", R"("\u00e")"},
        {"non-hex unicode escape", R"("\u00g0")"},
        {"unterminated", R"("abc)"},
        {"backslash at the end", "\"abc\\"},
        {"single quotes", "'abc'"},
    };
    for (const auto& [name, literal] : cases) {
        EXPECT_FALSE(decodeRelease(withProduct(literal))) << name;
    }
}

// A name that does not match is still a valid unknown member, so those rows expect a successful
// decode with an empty Product, not a failure. "Pr\xC3\xB8" is split from "duct" because a hex
// escape takes every hex digit that follows, and 'd' is one.
TEST(JsonNames, MatchBySimpleCaseFoldingOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"Product", true},
        {"product", true},
        {"PRODUCT", true},
        {"pRoDuCt", true},
        {"\\u0050roduct", true},  // an escaped letter is the letter
        {"Pro_duct", false},
        {"Pro-duct", false},
        {"Product ", false},
        {" Product", false},
        {"Products", false},
        {"Produc", false},
        {"Pr\xC3\xB8"
         "duct",
         false},  // ø is no o
    };
    for (const auto& [name, matches] : cases) {
        std::string body = std::string("{\"") + name + "\":\"x\"}";
        EXPECT_EQ(productOf(body), matches ? "x" : "") << name;
    }
}

TEST(JsonNames, NonAsciiLettersThatFoldToTheFieldName) {
    // U+017F (long s) folds to 's'; U+0130 and U+0131 have no simple folding to 'i'.
    auto r = decodeRelease(
        "{\"Files\":[{\"\xC5\xBFize\":7,\"\xC5\xBFHA256\":\"d\",\"PATH\":\"p\"}],"
        "\"F\xC4\xB0LES\":[],\"f\xC4\xB1les\":[],"
        "\"MINIMUMLAUNCHER\":3,\"\xC5\xBF"
        "\xC5\xBF"
        "x\":1}");
    ASSERT_TRUE(r) << r.error().message();
    // Also shows that the two names with U+0130 and U+0131 were skipped: taken for Files, their
    // empty lists would have replaced this one entry.
    ASSERT_EQ(r->Files.size(), 1u);
    EXPECT_EQ(r->Files[0].Size, 7);
    EXPECT_EQ(r->Files[0].SHA256, "d");
    EXPECT_EQ(r->Files[0].Path, "p");
    EXPECT_EQ(r->MinimumLauncher, 3);
    // U+212A (Kelvin sign) folds to 'k': a member spelled with it is still no field, since no
    // field name has a 'k', and the long s is not an 'f'.
    auto k = decodeRelease("{\"Build\":4,\"Buil\xE2\x84\xAA\":5,\"\xE2\x84\xAA\":6}");
    ASSERT_TRUE(k);
    // The last occurrence of a field decides, so either of the later members would have left 5 or
    // 6 here had it matched.
    EXPECT_EQ(k->Build, 4);
}

// The occurrences differ in case, so they count as the same field only after folding: Build takes
// 1, 2, then 3. The same holds inside an entry, where Size ends as 2.
TEST(JsonMembers, RepeatedMembersLastOccurrenceDecides) {
    auto r = decodeRelease(R"({"Build":1,"build":2,"BUILD":3,"Product":"a","product":"b",)"
                           R"("Files":[{"Path":"x","path":"y","Size":1,"size":2}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Build, 3);
    EXPECT_EQ(r->Product, "b");
    ASSERT_EQ(r->Files.size(), 1u);
    EXPECT_EQ(r->Files[0].Path, "y");
    EXPECT_EQ(r->Files[0].Size, 2);
}

// A second list is not appended to the first: a and b followed by c leaves one entry, not three.
TEST(JsonMembers, RepeatedFilesReplacesTheEarlierList) {
    auto r = decodeRelease(R"({"Files":[{"Path":"a"},{"Path":"b"}],"files":[{"Path":"c"}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Files.size(), 1u);
    EXPECT_EQ(r->Files[0].Path, "c");

    // An empty array counts as an occurrence too and clears what was read before it.
    auto emptied = decodeRelease(R"({"Files":[{"Path":"a"}],"FILES":[]})");
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->Files.empty());
}

// Null is not the same as leaving the member out: it undoes an earlier value, so Protocol goes
// from 5 back to 0 and a filled Files list becomes empty.
TEST(JsonMembers, NullSetsTheInitialValue) {
    auto r = decodeRelease(R"({"Product":null,"Build":null,"Protocol":5,"Protocol":null,)"
                           R"("MinimumLauncher":null,"Files":[{"Path":"a"}],"Files":null})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Product, "");
    EXPECT_EQ(r->Build, 0);
    EXPECT_EQ(r->Protocol, 0);
    EXPECT_TRUE(r->Files.empty());

    auto elements =
        decodeRelease(R"({"Files":[null,{"Path":null,"SHA256":null,"Size":null},{"Path":"p","Path":null}]})");
    ASSERT_TRUE(elements);
    // A null element is kept as an entry with initial values rather than dropped, hence three
    // entries from three elements.
    ASSERT_EQ(elements->Files.size(), 3u);
    for (const update::entry& e : elements->Files) {
        EXPECT_EQ(e.Path, "");
        EXPECT_EQ(e.SHA256, "");
        EXPECT_EQ(e.Size, 0);
    }

    // A body that is null as a whole decodes to an initial release, with white space around it
    // allowed as for any other value.
    for (const char* body : {"null", " null\n"}) {
        auto whole = decodeRelease(body);
        ASSERT_TRUE(whole) << body;
        EXPECT_EQ(whole->Product, "");
        EXPECT_EQ(whole->Build, 0);
        EXPECT_TRUE(whole->Files.empty());
    }
}

// `literal` goes into the body unquoted, so a row that wants a JSON string brings its own quotes.
// `value` is compared only when `accepted` is true; the 0 in refused rows is a filler.
struct NumberCase {
    const char* literal;
    bool accepted;
    std::int64_t value;
};

TEST(JsonNumbers, IntegersWithin64Bits) {
    const NumberCase cases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"-1", true, -1},
        {"-0", true, 0},
        {"107374182400", true, 107374182400},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"18446744073709551616", false, 0},
        {"99999999999999999999999", false, 0},
        {"1.0", false, 0},
        {"1.5", false, 0},
        {"2.0", false, 0},
        {"1e3", false, 0},
        {"2e0", false, 0},
        {"1E3", false, 0},
        {"-0.0", false, 0},
        {"0e0", false, 0},
        {"01", false, 0},
        {"00", false, 0},
        {"-01", false, 0},
        {"+1", false, 0},
        {"-", false, 0},
        {".5", false, 0},
        {"1.", false, 0},
        {"1e", false, 0},
        {"0x10", false, 0},
        {"\"1\"", false, 0},
        {"true", false, 0},
        {"false", false, 0},
        {"[]", false, 0},
        {"{}", false, 0},
        {"Infinity", false, 0},
        {"NaN", false, 0},
    };
    for (const NumberCase& c : cases) {
        for (const char* field : {"Build", "Protocol", "MinimumLauncher"}) {
            auto r = decodeRelease(std::string("{\"") + field + "\":" + c.literal + "}");
            ASSERT_EQ(r.has_value(), c.accepted) << field << ": " << c.literal;
            if (!r) continue;
            std::int64_t got = std::string(field) == "Build"      ? r->Build
                               : std::string(field) == "Protocol" ? r->Protocol
                                                                  : r->MinimumLauncher;
            EXPECT_EQ(got, c.value) << field << ": " << c.literal;
        }
        // Size sits inside an entry, so it needs a body of its own to be held to the same table.
        auto size = decodeRelease(std::string("{\"Files\":[{\"Size\":") + c.literal + "}]}");
        ASSERT_EQ(size.has_value(), c.accepted) << "Size: " << c.literal;
        if (size) {
            EXPECT_EQ(size->Files.at(0).Size, c.value) << "Size: " << c.literal;
        }
    }
}

// Null is the one value of another type that a known field takes; anything else fails the whole
// body instead of being skipped like an unknown member. The last rows apply this to the body
// itself.
TEST(JsonTypes, WrongTypesForKnownFieldsFail) {
    const char* cases[] = {
        R"({"Product":5})",
        R"({"Product":true})",
        R"({"Product":["x"]})",
        R"({"Product":{}})",
        R"({"Files":{}})",
        R"({"Files":"x"})",
        R"({"Files":5})",
        R"({"Files":true})",
        R"({"Files":[5]})",
        R"({"Files":["Vor Kalimet.exe"]})",
        R"({"Files":[[]]})",
        R"({"Files":[true]})",
        R"({"Files":[{"Path":5}]})",
        R"({"Files":[{"SHA256":["a"]}]})",
        R"({"Files":[{"Size":"5"}]})",
        "[]",
        "5",
        "\"release\"",
        "true",
    };
    for (const char* body : cases) {
        EXPECT_FALSE(decodeRelease(body)) << body;
    }
}

// Build follows the unknown member, so reading 2 proves that the skip ended in the right place.
// Skipped values still have to be valid JSON: -2.5e+3 passes here though no integer field would
// take it, while 01 and `\q` fail the body.
TEST(JsonUnknownMembers, SkippedWhateverTheyHoldButValidated) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"Notes":"release notes","Build":2})", true},
        {R"({"Notes":{"a":[1,-2.5e+3,true,false,null,"x",{"b":{}}],"c":[]},"Build":2})", true},
        {R"({"Notes":"\ud800 \u0041 \\ \/","Build":2})", true},
        {"{\"Notes\":\"\xFF\xC0\",\"Build\":2}", true},  // bad UTF-8 would only be replaced
        {R"({"Files":[{"Extra":[1,2],"Path":"p"}],"Build":2})", true},
        {R"({"Notes":[1,],"Build":2})", false},
        {R"({"Notes":{"a":1,},"Build":2})", false},
        {R"({"Notes":{"a"},"Build":2})", false},
        {R"({"Notes":tru,"Build":2})", false},
        {R"({"Notes":nul,"Build":2})", false},
        {R"({"Notes":01,"Build":2})", false},
        {R"({"Notes":1.,"Build":2})", false},
        {R"({"Notes":"\q","Build":2})", false},
        {R"({"Notes":"\u12","Build":2})", false},
        {"{\"Notes\":\"\x01\",\"Build\":2}", false},
        {R"({"Notes":[1 2],"Build":2})", false},
        {R"({"Notes":undefined,"Build":2})", false},
        {R"({"Files":[{"Extra":[}],"Build":2})", false},
    };
    for (const auto& [body, accepted] : cases) {
        auto r = decodeRelease(body);
        ASSERT_EQ(r.has_value(), accepted) << body;
        if (r) {
            EXPECT_EQ(r->Build, 2) << body;
        }
    }
}

// Gives arrays + 1 levels, counting the object: nested(2) is {"Notes":[[]]}.
std::string nested(int arrays) {
    return "{\"Notes\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(JsonNesting, BoundedDepthInsideUnknownMembers) {
    // The body's object is the first level; its member's arrays the following ones.
    EXPECT_TRUE(decodeRelease(nested(update::json::maxDepth - 1)));
    // One array more than above: with the object that makes maxDepth + 1 levels.
    EXPECT_FALSE(decodeRelease(nested(update::json::maxDepth)));
    // Far deeper than any stack would take: fails, no crash.
    EXPECT_FALSE(decodeRelease(nested(1'000'000)));
    // The same for objects, which are nested through a member name each. They are never closed, so
    // the point is that the reader returns an error rather than running out of stack.
    std::string objects = "{\"Notes\":";
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(decodeRelease(objects));
    // The entries' own level counts too: an entry is the third level.
    std::string inEntry = "{\"Files\":[{\"x\":" + std::string(update::json::maxDepth - 3, '[') +
                          std::string(update::json::maxDepth - 3, ']') + "}]}";
    // Object, Files array and entry take three levels, so maxDepth - 3 arrays reach the limit
    // exactly and one more goes over it.
    EXPECT_TRUE(decodeRelease(inEntry));
    std::string tooDeepInEntry = "{\"Files\":[{\"x\":" + std::string(update::json::maxDepth - 2, '[') +
                                 std::string(update::json::maxDepth - 2, ']') + "}]}";
    EXPECT_FALSE(decodeRelease(tooDeepInEntry));
}

// Only space, tab, line feed and carriage return count as white space. The NUL row keeps its
// length of 3 so that the byte after {} reaches the reader as trailing data.
TEST(JsonDocument, ExactlyOneValueWithWhiteSpaceAround) {
    const std::pair<std::string, bool> cases[] = {
        {"{}", true},
        {" \t\r\n{} \t\r\n", true},
        {"{ \"Build\" : 2 , \"Files\" : [ { \"Path\" : \"p\" } , null ] }", true},
        {"", false},
        {"   ", false},
        {"\xEF\xBB\xBF{}", false},  // byte-order mark
        {"{} x", false},
        {"{}{}", false},
        {"{},", false},
        {std::string("{}\0", 3), false},
        {"\v{}", false},
        {"\f{}", false},
        {"\xC2\xA0{}", false},  // U+00A0 is not JSON white space
        {"{", false},
        {"{\"Build\":2", false},
        {"{\"Build\":2,}", false},
        {"{\"Build\" 2}", false},
        {"{\"Build\":}", false},
        {"{Build:2}", false},
        {"{'Build':2}", false},
        {"{,}", false},
        {"{\"Files\":[,]}", false},
        {"{\"Files\":[null,]}", false},
        {"{\"Files\":[null null]}", false},
        {"{\"Files\":[}", false},
        {"{\"Files\":[{]}", false},
        {"{\"Files\":]}", false},
        {"nul", false},
        {"nulls", false},
        {"Null", false},
    };
    for (const auto& [body, accepted] : cases) {
        EXPECT_EQ(decodeRelease(body).has_value(), accepted) << "body: " << body;
    }
}

// Entries keep the order of the body. The two-character digests decode as they stand: the reader
// itself does not check the form of a SHA256.
TEST(JsonDocument, FullBodyDecodesInOrder) {
    auto r =
        decodeRelease(R"({"Product":"vor-kalimet-windows-x64","Build":12,"Protocol":3,"MinimumLauncher":1,)"
                      R"("Files":[{"Path":"Vor Kalimet.exe","SHA256":"ab","Size":5},)"
                      R"({"Path":"data/x","SHA256":"cd","Size":0}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Product, "vor-kalimet-windows-x64");
    EXPECT_EQ(r->Build, 12);
    EXPECT_EQ(r->Protocol, 3);
    EXPECT_EQ(r->MinimumLauncher, 1);
    ASSERT_EQ(r->Files.size(), 2u);
    EXPECT_EQ(r->Files[0].Path, "Vor Kalimet.exe");
    EXPECT_EQ(r->Files[0].SHA256, "ab");
    EXPECT_EQ(r->Files[0].Size, 5);
    EXPECT_EQ(r->Files[1].Path, "data/x");
    EXPECT_EQ(r->Files[1].Size, 0);
}

}  // namespace
