/*
 * Checks how the publisher's RSA key is read from its XML document. The table tests take the
 * modulus text out of the test key's document, build changed documents around it and pass them to
 * parsePublisherKey, which has to give either the same key or a known message. A readable document
 * with a broken key gives "bad publisher key", while text the XML reader refuses passes on the
 * reader's own message. The later tests compare the built-in key with its setting and expect
 * publisherFrom to end the process with status 3 on both kinds of failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/codec.h"
#include "base/settings.h"
#include "platform/xml.h"
#include "tests/support/releases.h"
#include "update/release.h"

// The publisher key document: which documents give the key, and which stop the process.

namespace {

const std::string& document() { return testsupport::testKeyDocument(); }

// The opening tag has nine characters, so start is the first character of the modulus. In the test
// document that is 13 + 9 = 22, and the closing tag begins at 534, which leaves 512 characters.
// Both tags must be present for this arithmetic to hold.
std::string modulusText() {
    const std::string& doc = document();
    std::size_t start = doc.find("<Modulus>") + 9;
    return doc.substr(start, doc.find("</Modulus>") - start);
}

// AQAB is base64 for the bytes 01 00 01, the exponent 65537. Neither argument is escaped, which
// lets a case pass a character reference such as &#65; through as markup.
std::string keyDocument(const std::string& modulus, const std::string& exponent = "AQAB") {
    return "<RSAKeyValue><Modulus>" + modulus + "</Modulus><Exponent>" + exponent +
           "</Exponent></RSAKeyValue>";
}

// Puts the separator between pieces of n characters, none before the first or after the last. The
// 512 characters cut at 64 give 8 pieces; cut at 76 they give 7, the last of 56 characters. n must
// be above 0, or the loop would not advance.
std::string everyCharacters(const std::string& text, std::size_t n, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += n) {
        if (i > 0) out += separator;
        out += text.substr(i, n);
    }
    return out;
}

TEST(PublisherKey, ShippedFormGivesTheKey) {
    // The 512 characters of the modulus and 71 of markup and exponent make 583. Without padding,
    // 512 base64 characters are 384 bytes, a modulus of 3072 bits.
    ASSERT_EQ(document().size(), 583u);
    ASSERT_EQ(modulusText().size(), 512u);
    auto key = update::parsePublisherKey(document());
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->modulus.size(), 384u);
    EXPECT_EQ(key->modulus, testsupport::testPublicKey().modulus);
    // The key checks the signatures of its private half.
    auto r = update::verify(
        testsupport::signedRelease({.files = {testsupport::sizedEntry("Vor Kalimet.exe", 1)}}), *key);
    EXPECT_TRUE(r) << r.error().message();
}

TEST(PublisherKey, EquivalentDocumentsGiveTheSameKey) {
    const std::string m = modulusText();
    // A character reference for the modulus' first character.
    const std::string reference = "&#" + std::to_string(static_cast<int>(m[0])) + ";" + m.substr(1);
    const std::pair<const char*, std::string> cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + document()},
        {"another root name", "<Key><Modulus>" + m + "</Modulus><Exponent>AQAB</Exponent></Key>"},
        {"XML declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + document()},
        {"comments", "<!-- key --><RSAKeyValue><!-- m --><Modulus>" + m +
                         "</Modulus><Exponent>AQAB</Exponent><!-- e --></RSAKeyValue>"},
        {"exponent first",
         "<RSAKeyValue><Exponent>AQAB</Exponent><Modulus>" + m + "</Modulus></RSAKeyValue>"},
        {"other elements",
         "<RSAKeyValue><P>x</P><Modulus>" + m + "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>"},
        {"line feeds in the modulus", keyDocument(everyCharacters(m, 64, "\n"))},
        {"CR LF in the modulus", keyDocument(everyCharacters(m, 76, "\r\n"))},
        {"line feed around the modulus", keyDocument("\n" + m + "\n")},
        {"character reference", keyDocument(reference)},
        {"white space between elements",
         "<RSAKeyValue>\n  <Modulus>" + m + "</Modulus>\n  <Exponent>AQAB</Exponent>\n</RSAKeyValue>\n"},
    };
    for (const auto& [name, doc] : cases) {
        auto key = update::parsePublisherKey(doc);
        // A fatal check, since the next line reads through key and needs one to be there.
        ASSERT_TRUE(key) << name << ": " << key.error().message();
        EXPECT_EQ(key->modulus, testsupport::testPublicKey().modulus) << name;
    }
}

TEST(PublisherKey, BrokenKeysAreBadPublisherKeys) {
    const std::string m = modulusText();
    // The modulus is tried one byte above and one below 384. The padding case cuts 512 characters
    // to 510, which leaves a last group of two without its equals signs. The bytes 00 01 00 01 are
    // 65537 as well and are still refused, so the number alone does not decide.
    const std::pair<const char*, std::string> cases[] = {
        {"2048-bit modulus", keyDocument(base::base64Encode(std::string(256, '\x80')))},
        {"385 bytes", keyDocument(base::base64Encode("\x01" + *base::base64Decode(m)))},
        {"383 bytes", keyDocument(base::base64Encode(base::base64Decode(m)->substr(1)))},
        {"empty modulus", keyDocument("")},
        {"space in the modulus", keyDocument(m.substr(0, 10) + " " + m.substr(10))},
        {"tab around the modulus", keyDocument("\t" + m)},
        {"character outside base64", keyDocument("*" + m.substr(1))},
        {"missing padding", keyDocument(base::base64Encode(std::string(383, 'x') + "y").substr(0, 510))},
        {"exponent with a leading space", keyDocument(m, " AQAB")},
        {"exponent with a trailing space", keyDocument(m, "AQAB ")},
        {"exponent in small letters", keyDocument(m, "aqab")},
        {"exponent 3", keyDocument(m, "Aw==")},
        {"exponent 65537 in four bytes", keyDocument(m, "AAEAAQ==")},
        {"no exponent", "<RSAKeyValue><Modulus>" + m + "</Modulus></RSAKeyValue>"},
        {"no modulus", "<RSAKeyValue><Exponent>AQAB</Exponent></RSAKeyValue>"},
        {"modulus in small letters",
         "<RSAKeyValue><modulus>" + m + "</modulus><Exponent>AQAB</Exponent></RSAKeyValue>"},
        {"modulus one level down",
         "<RSAKeyValue><K><Modulus>" + m + "</Modulus></K><Exponent>AQAB</Exponent></RSAKeyValue>"},
    };
    for (const auto& [name, doc] : cases) {
        auto key = update::parsePublisherKey(doc);
        ASSERT_FALSE(key) << name;
        EXPECT_EQ(key.error().message(), "bad publisher key") << name;
    }
}

TEST(PublisherKey, DocumentsThatAreNoXmlGiveTheParsersMessage) {
    const char* cases[] = {"", "<RSAKeyValue><Modulus></RSAKeyValue>", "<a><b></a>", "not xml at all"};
    for (const char* doc : cases) {
        auto key = update::parsePublisherKey(doc);
        ASSERT_FALSE(key) << doc;
        auto parser = platform::xml::readKeyTexts(doc);
        ASSERT_FALSE(parser) << doc;
        // The expected text comes from the reader itself, so the test does not depend on how a
        // platform's parser words its errors. The check below shows that the two kinds of failure
        // stay apart.
        EXPECT_EQ(key.error().message(), parser.error().message()) << doc;
        EXPECT_NE(key.error().message(), "bad publisher key") << doc;
    }
}

TEST(PublisherKey, BuiltInKey) {
    auto expected = update::parsePublisherKey(settings::publisherKey);
    ASSERT_TRUE(expected) << expected.error().message();
    EXPECT_EQ(update::publisher().modulus, expected->modulus);
    // Without a development key the pointer is null and this comparison is left out.
    if (const auto* dev = testsupport::devKey()) {
        EXPECT_EQ(update::publisher().modulus, dev->publicKey().modulus);
    }
}

// A regular expression that matches `text` literally in both of GoogleTest's dialects.
std::string literally(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
        // A dot matches the character it replaces without the escapes on which the dialects
        // differ, so "a: b" becomes "a. b". Punctuation is therefore matched loosely, letters and
        // digits exactly.
        out += plain ? c : '.';
    }
    return out;
}

TEST(PublisherKeyDeathTest, BrokenDocumentsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A made-up modulus: the child process re-runs this body, and a key generation there costs.
    const std::string modulus = base::base64Encode(std::string(384, '\x80'));
    // The modulus has the right length, so the exponent in small letters is what breaks this
    // document.
    EXPECT_EXIT(update::publisherFrom(keyDocument(modulus, "aqab")), ::testing::ExitedWithCode(3),
                "bad publisher key");
    const std::string notXml = "<a><b></a>";
    EXPECT_EXIT(update::publisherFrom(notXml), ::testing::ExitedWithCode(3),
                literally(platform::xml::readKeyTexts(notXml).error().message()));
}

}  // namespace
