/*
 * Builds signed release envelopes, a signature line followed by a JSON body, and compares the
 * message of update::verify with the expected one. Small helpers make a valid body and change one
 * thing in it; envelope signs the result again, so a case about the content is not stopped at the
 * signature. The outcome function turns a result into text, with the empty string for success, and
 * expectAll runs a table of cases through it. The tables cover the order of the checks, the limits
 * on both sides, the reading of the JSON, and the rules for entries, paths and totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/settings.h"
#include "tests/support/releases.h"
#include "update/release.h"

// verify end to end on signed envelopes: every message in step order, the limits, and the rules
// of entries and paths. One key per test program (testsupport::testKey), one signature per case.

namespace {

using testsupport::envelope;
using testsupport::releaseBody;
using testsupport::sizedEntry;
using update::entry;

const char* const badEnvelope = "invalid release envelope";
const char* const badSignature = "invalid publisher signature";
const char* const badRelease = "invalid Windows release";
const char* const badEntry = "invalid file entry";
const char* const badPath = "invalid path";
const char* const incomplete = "incomplete release";
// Success is the empty text, so one string comparison covers both results. This relies on every
// failure having a message that is not empty.
const char* const accepted = "";

// The address comes from the settings, so the expected text follows a change there.
std::string downloadMessage() {
    return "download the latest Vantle launcher from " + std::string(settings::publisherURL);
}

entry game() { return sizedEntry("Vor Kalimet.exe", 1000); }
// Path and size are left as they would be in a good entry, so with an ordinary path the digest is
// the one rule broken.
entry badDigest(std::string path) {
    entry e = sizedEntry(std::move(path), 1);
    e.SHA256 = "nothex";
    return e;
}

// The game goes in at index 0, so the entries passed in start at Files[1]. An empty list gives a
// release with the game alone, the smallest one that verify accepts.
std::vector<entry> withGame(std::vector<entry> files) {
    files.insert(files.begin(), game());
    return files;
}

std::string goodBody() { return releaseBody({.files = withGame({sizedEntry("data/a.pak", 5)})}); }

// Changes the first match only. The search text has to be spelled as releaseBody writes it,
// without a space after the colon. A text that is not found is reported as a failure here, since
// the unchanged body could otherwise let a case pass for the wrong reason.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The message of verify for an envelope, "" when it verifies. A failure never has a cause.
std::string outcome(const std::string& env) {
    auto r = update::verify(env, testsupport::testPublicKey());
    if (r) return accepted;
    EXPECT_EQ(r.error().cause(), nullptr) << r.error().message();
    EXPECT_FALSE(r.error().hasCode()) << r.error().message();
    return r.error().message();
}

struct Case {
    const char* name;
    std::string envelope;
    std::string expected;
};

// These checks are not fatal, so a failing case does not hide the ones after it.
void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(c.envelope), c.expected) << c.name;
    }
}

// Several cases break two rules at once, and the message then shows which check comes first.
// Moving a check inside verify changes the message of such a case even when the record is refused
// either way.
TEST(VerifyMessages, EachStepInOrderAndTheFirstFailureDecides) {
    const std::string body = goodBody();
    const std::string signature = testsupport::signatureLine(body);
    // The one file is valid, so the launcher number alone decides this case.
    const std::string tooNew = releaseBody({.files = withGame({}), .minimumLauncher = 2});
    // The signature has 512 characters, so 513 carriage returns make a line of 1,025 bytes, one
    // over the limit. In the padding case the text stays at 512 characters but ends in "=A". A
    // MinimumLauncher of 0 or less is a broken release; from 2 upwards the record is well formed
    // but needs a newer launcher, and that is reported before any entry is looked at. Six entries
    // of 100 GiB exceed the 512 GiB total, yet the broken seventh decides, so the total is judged
    // after the entry rules.
    expectAll({
        {"valid", envelope(body), accepted},
        // Steps 1 to 3.
        {"no line feed", signature + body, badEnvelope},
        {"no line feed, nothing else", "", badEnvelope},
        {"signature line of 1,025 bytes", signature + std::string(513, '\r') + "\n" + body, badEnvelope},
        {"1,025 bytes before a broken signature", std::string(1025, '!') + "\n" + body, badEnvelope},
        // Steps 4 and 5.
        {"empty signature line", "\n" + body, badSignature},
        {"character outside base64", "!" + signature.substr(1) + "\n" + body, badSignature},
        {"space inside the signature", signature.substr(0, 8) + " " + signature.substr(8) + "\n" + body,
         badSignature},
        {"wrong padding", signature.substr(0, 510) + "=A\n" + body, badSignature},
        {"signature one byte short",
         base::base64Encode(base::base64Decode(signature)->substr(1)) + "\n" + body, badSignature},
        {"signature one byte long", base::base64Encode(*base::base64Decode(signature) + "\x01") + "\n" + body,
         badSignature},
        {"byte added to the body", signature + "\n" + body + " ", badSignature},
        {"trailing line feed added", signature + "\n" + body + "\n", badSignature},
        {"byte removed from the body", signature + "\n" + body.substr(1), badSignature},
        {"byte changed in the body", signature + "\n" + replaced(body, "\"Build\":1", "\"Build\":2"),
         badSignature},
        {"signature of another body", testsupport::signatureLine(body + " ") + "\n" + body, badSignature},
        {"unsigned garbage is not decoded", signature + "\nnot json", badSignature},
        // Steps 6 to 12.
        {"empty body", envelope(""), badRelease},
        {"not JSON", envelope("not json"), badRelease},
        {"byte-order mark", envelope("\xEF\xBB\xBF" + body), badRelease},
        {"text after the object", envelope(body + " {}"), badRelease},
        {"null body", envelope("null"), badRelease},
        {"product in capitals",
         envelope(replaced(body, "vor-kalimet-windows-x64", "VOR-KALIMET-WINDOWS-X64")), badRelease},
        {"product of another platform", envelope(replaced(body, "windows-x64", "linux-x64")), badRelease},
        {"product missing", envelope(replaced(body, "\"Product\"", "\"Title\"")), badRelease},
        {"Build 0", envelope(releaseBody({.files = withGame({}), .build = 0})), badRelease},
        {"Build -1", envelope(releaseBody({.files = withGame({}), .build = -1})), badRelease},
        {"Protocol 0", envelope(releaseBody({.files = withGame({}), .protocol = 0})), badRelease},
        {"Files empty", envelope(releaseBody({.files = {}})), badRelease},
        {"Files missing", envelope(replaced(body, "\"Files\"", "\"Fields\"")), badRelease},
        {"MinimumLauncher 0", envelope(releaseBody({.files = withGame({}), .minimumLauncher = 0})),
         badRelease},
        {"MinimumLauncher -5", envelope(releaseBody({.files = withGame({}), .minimumLauncher = -5})),
         badRelease},
        // Step 13 comes after the count and before every entry rule.
        {"MinimumLauncher 2", envelope(tooNew), downloadMessage()},
        {"MinimumLauncher 2 with broken entries",
         envelope(releaseBody({.files = {badDigest("x"), sizedEntry("/abs", -1)}, .minimumLauncher = 2})),
         downloadMessage()},
        {"MinimumLauncher 2 with Files empty", envelope(releaseBody({.files = {}, .minimumLauncher = 2})),
         badRelease},
        {"MinimumLauncher 2 and Build 0",
         envelope(releaseBody({.files = withGame({}), .build = 0, .minimumLauncher = 2})), badRelease},
        {"MinimumLauncher 2 and a product of another platform",
         envelope(
             releaseBody({.files = withGame({}), .minimumLauncher = 2, .product = "vor-kalimet-linux-x64"})),
         badRelease},
        {"MinimumLauncher INT64_MAX",
         envelope(releaseBody({.files = withGame({}), .minimumLauncher = INT64_MAX})), downloadMessage()},
        // Step 14: entry rules before component rules, entries in body order.
        {"entry and component rule in one entry",
         envelope(releaseBody({.files = withGame({badDigest(" x")})})), badEntry},
        {"component rule in the first entry, entry rule in the second",
         envelope(releaseBody({.files = withGame({sizedEntry(" x", 1), badDigest("y")})})), badPath},
        {"entry rule in the first entry, component rule in the second",
         envelope(releaseBody({.files = withGame({badDigest("y"), sizedEntry(" x", 1)})})), badEntry},
        {"broken entry and no game", envelope(releaseBody({.files = {badDigest("x")}})), badEntry},
        {"broken entry and a total too large",
         envelope(releaseBody(
             {.files =
                  withGame({sizedEntry("a", 107374182400), sizedEntry("b", 107374182400),
                            sizedEntry("c", 107374182400), sizedEntry("d", 107374182400),
                            sizedEntry("e", 107374182400), sizedEntry("f", 107374182400), badDigest("g")})})),
         badEntry},
        // Steps 15 and 16.
        {"no game", envelope(releaseBody({.files = {sizedEntry("data/a.pak", 5)}})), incomplete},
    });
}

TEST(VerifyEnvelope, LimitsOfTheSignatureLine) {
    const std::string body = goodBody();
    const std::string signature = testsupport::signatureLine(body);
    // The cases below add their padding to this length: 512 + 512 = 1,024 is still allowed and 512
    // + 513 is not. With a key of another size the numbers would be wrong, so the test stops here.
    ASSERT_EQ(signature.size(), 512u);
    // Carriage returns in the signature line are skipped by the decoding, so they pad it to any
    // length while the signature stays valid: the limit alone decides.
    expectAll({
        {"1,023 bytes", signature + std::string(511, '\r') + "\n" + body, accepted},
        {"1,024 bytes", signature + std::string(512, '\r') + "\n" + body, accepted},
        {"1,025 bytes", signature + std::string(513, '\r') + "\n" + body, badEnvelope},
        {"1,024 bytes, returns in the middle",
         signature.substr(0, 100) + std::string(512, '\r') + signature.substr(100) + "\n" + body, accepted},
    });
}

TEST(VerifyEnvelope, CarriageReturnBeforeTheLineFeed) {
    const std::string body = goodBody();
    const std::string signature = testsupport::signatureLine(body);
    auto plain = update::verify(signature + "\n" + body, testsupport::testPublicKey());
    // The signature covers the body alone, so a line end of two bytes after the signature leaves
    // it valid.
    auto crlf = update::verify(signature + "\r\n" + body, testsupport::testPublicKey());
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE(crlf) << crlf.error().message();
    EXPECT_EQ(crlf->Files.size(), plain->Files.size());
    // Index 1, because withGame puts the game executable first.
    EXPECT_EQ(crlf->Files[1].Path, "data/a.pak");
    // The carriage return belongs to the signature line only: one after the line feed is body.
    EXPECT_EQ(outcome(signature + "\n\r" + body), badSignature);
}

TEST(VerifyEnvelope, LimitOfTheWholeEnvelope) {
    // The body is padded with white space after the object (which the reader allows) to make
    // the envelope exactly 8,388,608 bytes, then one more.
    const std::string core = goodBody();
    const std::size_t limit = 8388608;
    // The signature takes 512 bytes and its line feed one, which leaves 8,388,095 bytes for the
    // body.
    const std::size_t bodySize = limit - 512 - 1;
    std::string body = core + std::string(bodySize - core.size(), ' ');
    std::string atLimit = envelope(body);
    ASSERT_EQ(atLimit.size(), limit);
    EXPECT_EQ(outcome(atLimit), accepted);
    // The longer body is signed again, so its signature is valid and the size is the only reason
    // for the refusal.
    std::string over = envelope(body + " ");
    ASSERT_EQ(over.size(), limit + 1);
    EXPECT_EQ(outcome(over), badEnvelope);
    // A line feed as the last byte: an empty body, signed correctly, is no release.
    EXPECT_EQ(outcome(testsupport::signatureLine("") + "\n"), badRelease);
}

TEST(VerifyRelease, ReadingRulesThroughVerify) {
    const std::string body = goodBody();
    // The default build number is 1. The cases replace this member as text, which allows forms
    // such as 2e0 or -0 that a number in BodyFields could not express.
    const std::string b = "\"Build\":1";
    // Member names match without regard to case and the last of several equal names counts:
    // "Build":0 followed by "BUILD":5 is read as 5 and accepted. A valid size spelled with a long
    // s would not prove that the name is recognised, since size 0 is allowed too; the case with -1
    // does, as it fails on the value. A null in Files gets through the reading and fails as an
    // entry, while the number 1 there already fails as the release. 9223372036854775808 is one
    // more than INT64_MAX.
    expectAll({
        {"Build as a string", envelope(replaced(body, b, "\"Build\":\"2\"")), badRelease},
        {"Build 2.0", envelope(replaced(body, b, "\"Build\":2.0")), badRelease},
        {"Build 2e0", envelope(replaced(body, b, "\"Build\":2e0")), badRelease},
        {"Build -0", envelope(replaced(body, b, "\"Build\":-0")), badRelease},
        {"Build beyond 64 bits", envelope(replaced(body, b, "\"Build\":9223372036854775808")), badRelease},
        {"Build null", envelope(replaced(body, b, "\"Build\":null")), badRelease},
        {"Build 1", envelope(body), accepted},
        {"Build of INT64_MAX", envelope(replaced(body, b, "\"Build\":9223372036854775807")), accepted},
        {"Build repeated, last 0", envelope(replaced(body, b, "\"Build\":5,\"build\":0")), badRelease},
        {"Build repeated, last 5", envelope(replaced(body, b, "\"Build\":0,\"BUILD\":5")), accepted},
        {"all member names in small letters",
         envelope("{\"product\":\"vor-kalimet-windows-x64\",\"build\":3,\"protocol\":1,\"minimumlauncher\":1,"
                  "\"files\":[{\"path\":\"Vor Kalimet.exe\",\"sha256\":\"" +
                  game().SHA256 + "\",\"size\":1}]}"),
         accepted},
        {"size spelled with a long s",
         envelope(replaced(releaseBody({.files = withGame({})}), "\"Size\"", "\"\xC5\xBFize\"")), accepted},
        {"size spelled with a long s, out of range",
         envelope(replaced(releaseBody({.files = withGame({})}), "\"Size\":1000", "\"\xC5\xBFize\":-1")),
         badEntry},
        {"release notes are ignored", envelope(replaced(body, b, b + ",\"Notes\":{\"en\":[\"fixes\",1.5]}")),
         accepted},
        {"Files repeated, the last list counts",
         envelope(replaced(body, "\"Files\":", "\"Files\":[{\"Path\":\"/bad\"}],\"files\":")), accepted},
        {"Files repeated, the last list is empty",
         envelope(body.substr(0, body.size() - 1) + ",\"FILES\":[]}"), badRelease},
        {"null element of Files", envelope(replaced(body, "\"Files\":[", "\"Files\":[null,")), badEntry},
        {"element of Files of another type", envelope(replaced(body, "\"Files\":[", "\"Files\":[1,")),
         badRelease},
        {"Product null", envelope(replaced(body, "\"vor-kalimet-windows-x64\"", "null")), badRelease},
        {"Product spelled with escapes",
         envelope(replaced(body, "\"vor-kalimet-windows-x64\"", "\"vor-kalimet-windows-x\\u0036\\u0034\"")),
         accepted},
    });
}

TEST(VerifyRelease, NumberOfEntries) {
    // The game counts as the first entry, so the loop starts at 1 and a count of 20,000 ends with
    // "f/19999" at index 19,999.
    auto files = [](std::size_t count) {
        std::vector<entry> out{game()};
        for (std::size_t i = 1; i < count; ++i) out.push_back(sizedEntry("f/" + std::to_string(i), 1));
        return out;
    };
    auto atLimit =
        update::verify(testsupport::signedRelease({.files = files(20000)}), testsupport::testPublicKey());
    ASSERT_TRUE(atLimit) << atLimit.error().message();
    EXPECT_EQ(atLimit->Files.size(), 20000u);
    EXPECT_EQ(atLimit->Files[19999].Path, "f/19999");
    EXPECT_EQ(outcome(testsupport::signedRelease({.files = files(20001)})), badRelease);
    // The count comes before the entry rules: one more entry fails as the release, broken or not.
    auto broken = files(20001);
    // Breaks the digest of "f/5", which on its own would give the message for an entry.
    broken[5].SHA256 = "X";
    EXPECT_EQ(outcome(testsupport::signedRelease({.files = broken})), badRelease);
}

TEST(VerifyRelease, ReturnsTheRecordInBodyOrder) {
    auto files = testsupport::sampleGame();
    // Build and Protocol get values other than 1 and different from each other, so a field that is
    // mixed up or left at its default shows. MinimumLauncher keeps its default.
    testsupport::BodyFields fields{.files = testsupport::entriesOf(files), .build = 42, .protocol = 7};
    auto r = update::verify(testsupport::signedRelease(fields), testsupport::testPublicKey());
    ASSERT_TRUE(r) << r.error().message();
    update::release expected = testsupport::releaseOf(fields);
    EXPECT_EQ(r->Product, expected.Product);
    EXPECT_EQ(r->Build, 42);
    EXPECT_EQ(r->Protocol, 7);
    EXPECT_EQ(r->MinimumLauncher, 1);
    // Fatal, because the loop below uses the same index in both lists.
    ASSERT_EQ(r->Files.size(), expected.Files.size());
    for (std::size_t i = 0; i < expected.Files.size(); ++i) {
        EXPECT_EQ(r->Files[i].Path, expected.Files[i].Path);
        EXPECT_EQ(r->Files[i].SHA256, expected.Files[i].SHA256);
        EXPECT_EQ(r->Files[i].Size, expected.Files[i].Size);
    }
    // Another key's signature is no signature of the publisher (a second key made here would
    // cost a key generation under Wine; the development key serves).
    if (const auto* other = testsupport::devKey()) {
        // The envelope is well formed and its signature matches its body, but it was made with a
        // key other than the one passed to verify.
        EXPECT_EQ(outcome(testsupport::signedRelease(fields, *other)), badSignature);
    }
}

TEST(VerifyEntries, DigestAndSize) {
    // Builds a release in which only the digest and size of the second entry vary; the game before
    // it stays valid.
    auto with = [](std::string digest, std::int64_t size) {
        entry e = sizedEntry("data/x", size);
        e.SHA256 = std::move(digest);
        return envelope(releaseBody({.files = withGame({e})}));
    };
    // Any well-formed digest will do here, as verify sees no file contents to compare it with.
    const std::string good = sizedEntry("x", 0).SHA256;
    std::string upper = good;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string oneUpper = good;
    // F is a hexadecimal digit, so the entry is refused for the capital and not for a character
    // outside the alphabet.
    oneUpper[10] = 'F';
    // The lengths 62 and 66 are even and so still whole bytes in hexadecimal, 31 and 33 of them,
    // which leaves the length as the only error. The largest size allowed for one file is 100 GiB,
    // 107,374,182,400 bytes, and that value itself is accepted.
    expectAll({
        {"digest text", with(good, 1), accepted},
        {"digest in capitals", with(upper, 1), badEntry},
        {"one capital letter", with(oneUpper, 1), badEntry},
        {"62 characters", with(good.substr(0, 62), 1), badEntry},
        {"66 characters", with(good + "00", 1), badEntry},
        {"empty digest", with("", 1), badEntry},
        {"64 characters, not hexadecimal", with(std::string(63, 'a') + "g", 1), badEntry},
        {"64 characters with a space", with(" " + good.substr(1), 1), badEntry},
        {"Size -1", with(good, -1), badEntry},
        {"Size INT64_MIN", with(good, INT64_MIN), badEntry},
        {"Size 0", with(good, 0), accepted},
        {"Size 107,374,182,400", with(good, 107374182400), accepted},
        {"Size 107,374,182,401", with(good, 107374182401), badEntry},
        {"Size INT64_MAX", with(good, INT64_MAX), badEntry},
    });
}

TEST(VerifyEntries, TotalOfSizes) {
    // Five entries of 100 GiB and one of 12 GiB make 512 GiB exactly; sizes are only numbers.
    const std::int64_t hundred = 107374182400;
    // 549,755,813,888 - 536,870,912,000 = 12,884,901,888 bytes, which is 12 GiB. Five files are
    // needed because a single entry may not exceed 100 GiB.
    const std::int64_t rest = 549755813888 - 5 * hundred;
    // The game's size is a parameter of its own, so the extra byte can sit in the first entry or
    // in the last; both have to count towards the total.
    auto files = [&](std::int64_t last, std::int64_t gameSize) {
        std::vector<entry> out{sizedEntry("Vor Kalimet.exe", gameSize)};
        for (int i = 0; i < 5; ++i) out.push_back(sizedEntry("big/" + std::to_string(i), hundred));
        out.push_back(sizedEntry("big/rest", last));
        return envelope(releaseBody({.files = out}));
    };
    std::vector<entry> many{sizedEntry("Vor Kalimet.exe", 0)};
    // Each size is far below the limit for one entry, so only the sum can fail. The game has size
    // 0 and adds nothing.
    for (int i = 0; i < 5121; ++i) many.push_back(sizedEntry("many/" + std::to_string(i), 107374182));
    // Leaves out the last entry, so the game and 5,120 files remain, 2,048 bytes under the total.
    std::vector<entry> manyUnder(many.begin(), many.end() - 1);
    // Too large a total gives the same message as a missing game. The game is present in all these
    // releases, so here the message can only come from the sum.
    expectAll({
        {"exactly 512 GiB", files(rest, 0), accepted},
        {"one byte more in the last entry", files(rest + 1, 0), incomplete},
        {"one byte more in the game", files(rest, 1), incomplete},
        // 5,120 entries of 107,374,182 bytes make 549,755,811,840; one more is over the total.
        {"many entries under the total", envelope(releaseBody({.files = manyUnder})), accepted},
        {"many entries over the total", envelope(releaseBody({.files = many})), incomplete},
    });
}

// Steps 14's rules for paths: "" for an accepted path.
struct PathCase {
    const char* name;
    // A std::string and not a character pointer, since one path has a NUL byte in the middle.
    std::string path;
    std::string expected;
};

// Digest and size are valid and the game is present, so the path alone decides. A path with the
// same key as the game's would fail as a duplicate instead.
std::string pathOutcome(const std::string& path) {
    return outcome(envelope(releaseBody({.files = withGame({sizedEntry(path, 1)})})));
}

TEST(VerifyPaths, EntryAndComponentRules) {
    // 5 + 199 + 4 = 208 bytes, the longest path that is accepted; the case with one more character
    // gets 209.
    const std::string at208 = "data/" + std::string(199, 'x') + ".bin";
    ASSERT_EQ(at208.size(), 208u);
    // The limit counts bytes, not characters: 68 + 1 + 46 + 2 + 45 + 3 + 39 + 4 = 208 bytes, but
    // only 205 characters, because two of them take two and three bytes.
    const std::string nonAscii208 = std::string(68, 'd') + "/" + std::string(46, 'a') + "\xC3\xA4" +
                                    std::string(45, 'b') + "\xE2\x82\xAC" + std::string(39, 'c') + ".bin";
    ASSERT_EQ(nonAscii208.size(), 208u);
    // Two messages tell the groups of rules apart. Where a path breaks both, the entry rule wins:
    // "lpt3 " ends in a space but is reported as a reserved name. A lone "." fails the component
    // rule against a trailing dot, while a dot component inside a longer path, as in
    // "data/./a.pak", already fails an entry rule. White space goes beyond ASCII: U+0085, U+00A0,
    // U+2029 and U+3000 are refused at the end or start of a component, but U+200B and U+180E are
    // accepted.
    const PathCase cases[] = {
        {"plain", "data/a.pak", accepted},
        {"hidden-style name", ".config/.hidden", accepted},
        {"spaces inside", "Game Data/the level 1.pak", accepted},
        {"leading zero width space is no white space", "\xE2\x80\x8Bname", accepted},
        {"U+180E is no white space", "name\xE1\xA0\x8E", accepted},
        {"208 bytes", at208, accepted},
        {"208 bytes, not ASCII", nonAscii208, accepted},
        {"209 bytes", at208 + "x", badEntry},
        {"209 bytes, one component", std::string(209, 'x'), badEntry},
        {"not reserved: COM0", "COM0", accepted},
        {"not reserved: LPT10", "lpt10", accepted},
        {"not reserved: console", "console", accepted},
        {"not reserved: a name ending in con", "x.con", accepted},
        {"not reserved: a name beginning with aux", "auxiliary.txt", accepted},
        // Entry rules.
        {"empty", "", badEntry},
        {"leading slash", "/data/a.pak", badEntry},
        {"backslash", "data\\a.pak", badEntry},
        {"leading backslash", "\\a.pak", badEntry},
        {"drive letter", "C:/a.pak", badEntry},
        {"drive-relative", "C:a.pak", badEntry},
        {"colon inside", "a:b", badEntry},
        {"dot component", "data/./a.pak", badEntry},
        {"leading dot component", "./a.pak", badEntry},
        {"dot-dot inside", "data/../a.pak", badEntry},
        {"dot-dot", "..", badEntry},
        {"dot-dot first", "../a.pak", badEntry},
        {"dot-dot out of the folder", "a/../../b", badEntry},
        {"two slashes", "data//a.pak", badEntry},
        {"trailing slash", "data/", badEntry},
        {"CON", "CON", badEntry},
        {"aux in a folder", "data/aux", badEntry},
        {"aux as a folder", "aux/data", badEntry},
        {"NUL.txt", "NUL.txt", badEntry},
        {"nul.tar.gz", "data/nul.tar.gz", badEntry},
        {"COM\xC2\xB9", "COM\xC2\xB9", badEntry},
        {"lpt\xC2\xB3 in small letters", "lpt\xC2\xB3", badEntry},
        {"lpt3 with a trailing space", "lpt3 ", badEntry},
        {"CONIN$", "CONIN$", badEntry},
        {"conout$", "conout$", badEntry},
        {"com9", "x/com9", badEntry},
        {"asterisk", "a*b", badEntry},
        {"question mark", "a?b", badEntry},
        {"quote", "a\"b", badEntry},
        {"less than", "a<b", badEntry},
        {"greater than", "a>b", badEntry},
        {"bar", "a|b", badEntry},
        {"escaped NUL", std::string("a\0b", 3), badEntry},
        // Component rules.
        {"leading space", " a.pak", badPath},
        {"trailing space", "data/a.pak ", badPath},
        {"folder with a trailing space", "data /a.pak", badPath},
        {"leading tab", "\ta.pak", badPath},
        {"trailing tab", "a.pak\t", badPath},
        {"trailing line feed", "a.pak\n", badPath},
        {"leading U+0085",
         "\xC2\x85"
         "a",
         badPath},
        {"leading U+00A0",
         "\xC2\xA0"
         "a.pak",
         badPath},
        {"trailing U+00A0", "data\xC2\xA0/a.pak", badPath},
        {"leading U+3000",
         "\xE3\x80\x80"
         "a.pak",
         badPath},
        {"trailing U+3000", "a.pak\xE3\x80\x80", badPath},
        {"trailing U+2029", "a\xE2\x80\xA9", badPath},
        {"folder ending in a dot", "data./a.pak", badPath},
        {"file ending in a dot", "data/a.", badPath},
        {"three dots", "...", badPath},
        {"dot", ".", badPath},
        {"bad UTF-8 is U+FFFD, not white space",
         "\xFF"
         "a",
         accepted},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(pathOutcome(c.path), c.expected) << c.name << ": \"" << c.path << "\"";
    }
}

TEST(VerifyPaths, DuplicatesByPathKey) {
    // The release holds the game and then the two paths, so each of them is compared with the
    // game's path as well as with the other.
    auto pair = [](std::string first, std::string second) {
        return envelope(releaseBody(
            {.files = withGame({sizedEntry(std::move(first), 1), sizedEntry(std::move(second), 1)})}));
    };
    // Two paths are the same file when their lower-case keys are equal: capital sigma becomes the
    // small one and collides with it, while the final sigma keeps its own key and does not. For
    // the game in capitals, the first path collides with the game that withGame added, and "x"
    // plays no part.
    expectAll({
        {"same path", pair("data/a", "data/a"), badEntry},
        {"folder in capitals and in small letters", pair("DATA/a", "data/a"), badEntry},
        {"non-ASCII capital and its small letter", pair("\xC3\x84pfel/x", "\xC3\xA4pfel/x"), badEntry},
        {"Greek capital and small sigma", pair("\xCE\xA3", "\xCF\x83"), badEntry},
        {"Kelvin sign and k",
         pair("\xE2\x84\xAA"
              "elvin",
              "kelvin"),
         badEntry},
        {"the game in capitals", pair("VOR KALIMET.EXE", "x"), badEntry},
        // The lower-case mapping, not case folding: these stay apart.
        {"long s and s", pair("\xC5\xBF.txt", "s.txt"), accepted},
        {"final and small sigma", pair("\xCF\x82", "\xCF\x83"), accepted},
        {"sharp s and ss",
         pair("stra\xC3\x9F"
              "e",
              "strasse"),
         accepted},
        {"different paths", pair("data/a", "data/b"), accepted},
    });
}

TEST(VerifyPaths, TheGameExecutable) {
    // Works without withGame, so a case decides for itself whether the game is in the list.
    auto with = [](std::vector<entry> files) { return envelope(releaseBody({.files = std::move(files)})); };
    // The whole path has to match, which is why a copy in a folder does not count, but capitals
    // and position in the list make no difference. The name with a trailing space fails the
    // component rule first and so does not get as far as the message for a missing game.
    expectAll({
        {"at the top", with({sizedEntry("Vor Kalimet.exe", 1)}), accepted},
        {"in capitals", with({sizedEntry("VOR KALIMET.EXE", 1)}), accepted},
        {"in small letters, not first", with({sizedEntry("a", 1), sizedEntry("vor kalimet.exe", 1)}),
         accepted},
        {"missing", with({sizedEntry("Game.exe", 1)}), incomplete},
        {"only inside a folder", with({sizedEntry("bin/Vor Kalimet.exe", 1)}), incomplete},
        {"with an underscore", with({sizedEntry("Vor_Kalimet.exe", 1)}), incomplete},
        {"with two spaces", with({sizedEntry("Vor  Kalimet.exe", 1)}), incomplete},
        {"with a trailing space", with({sizedEntry("Vor Kalimet.exe ", 1)}), badPath},
    });
}

TEST(VerifyConcurrency, CallsOnManyThreadsAgree) {
    // Signed once, before the first thread starts; the threads only read it.
    const std::string env = envelope(goodBody());
    std::vector<std::thread> threads;
    // Atomic because eight threads add to it. The threads only count, and the check itself is made
    // on the main thread.
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (update::verify(env, testsupport::testPublicKey())) ++good;
            }
        });
    }
    // All threads must have ended before the count is read, and before env and good, which they
    // use by reference, go out of scope.
    for (std::thread& t : threads) t.join();
    // 8 threads with 20 calls each make 160, so a single refused call shows as a smaller number.
    EXPECT_EQ(good.load(), 160);
}

}  // namespace
