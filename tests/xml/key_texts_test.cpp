/*
 * Checks what readKeyTexts takes out of a key document and which documents it refuses. Two tables
 * drive the two tests: one pairs a document with the modulus and exponent texts expected from it,
 * the other pairs a malformed document with a part of the expected error message. The larger
 * documents in both are put together from one made-up modulus, so that the same text can stand in
 * the input and in the expected result.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/codec.h"
#include "platform/xml.h"

namespace {

using platform::xml::readKeyTexts;

// 512 base64 characters of a 384-byte modulus, made up but of the real length.
const std::string& modulusText() {
    // Built on the first call and kept, so each caller gets a reference to the same text.
    static const std::string text = [] {
        std::string bytes(384, '\0');
        // The values wrap at 256: the first bytes are 201, 238 and 19 (275 - 256). As 37 is odd,
        // 256 bytes pass before the sequence repeats. 384 is a multiple of 3, so the base64 text
        // has 384 / 3 * 4 = 512 characters and no padding.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 201);
        return base::base64Encode(bytes);
    }();
    return text;
}

std::string shipped() {
    return "<RSAKeyValue><Modulus>" + modulusText() + "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
}

// `text` with `separator` after every 64 characters.
std::string brokenIntoLines(const std::string& text, const std::string& separator) {
    // The last piece gets a separator too: 512 characters give eight pieces and eight separators,
    // which is why the expected texts below end in a line feed.
    std::string out;
    for (std::size_t pos = 0; pos < text.size(); pos += 64) out += text.substr(pos, 64) + separator;
    return out;
}

TEST(KeyTexts, ShippedDocumentAndItsEquivalentForms) {
    // Guards the test data before it is used: 22 characters of opening tags, 512 of modulus and 49
    // from the modulus end tag onward make 583.
    ASSERT_EQ(shipped().size(), 583u);
    ASSERT_EQ(modulusText().size(), 512u);
    const std::string m = modulusText();
    // The expected texts are the character data as XML defines it, neither trimmed nor
    // base64-decoded: "&#65;&#x42;C&amp;" reads as "ABC&", and &#x20AC; as the three UTF-8 bytes
    // E2 82 AC. A missing element and an empty one both give an empty string with success, so a
    // successful read does not prove that a key is there.
    const struct {
        const char* name;
        std::string document;
        std::string modulus;
        std::string exponent;
    } cases[] = {
        {"shipped", shipped(), m, "AQAB"},
        {"byte-order mark", "\xEF\xBB\xBF" + shipped(), m, "AQAB"},
        {"declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + shipped() + "\n", m, "AQAB"},
        {"comments around and inside",
         "<!-- publisher key -->\n<RSAKeyValue><!-- a --><Modulus>" + m.substr(0, 100) + "<!-- b -->" +
             m.substr(100) + "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue><!-- end -->",
         m, "AQAB"},
        {"another root name", "<Key><Exponent>AQAB</Exponent><Modulus>" + m + "</Modulus></Key>", m, "AQAB"},
        {"modulus broken by line feeds",
         "<RSAKeyValue>\n  <Modulus>\n" + brokenIntoLines(m, "\n") +
             "</Modulus>\n  <Exponent>AQAB</Exponent>\n</RSAKeyValue>",
         "\n" + brokenIntoLines(m, "\n"), "AQAB"},
        // XML reads every CR LF as LF.
        {"modulus broken by CR LF",
         "<RSAKeyValue>\r\n<Modulus>" + brokenIntoLines(m, "\r\n") +
             "</Modulus>\r\n<Exponent>AQAB</Exponent></RSAKeyValue>",
         brokenIntoLines(m, "\n"), "AQAB"},
        {"character references",
         "<RSAKeyValue><Modulus>&#65;&#x42;C&amp;</Modulus><Exponent>&#x41;QAB</Exponent></RSAKeyValue>",
         "ABC&", "AQAB"},
        {"CDATA",
         "<RSAKeyValue><Modulus><![CDATA[" + m + "]]></Modulus><Exponent>AQAB</Exponent></RSAKeyValue>", m,
         "AQAB"},
        {"surrounding white space kept",
         "<RSAKeyValue><Modulus>\t" + m + " </Modulus><Exponent> AQAB </Exponent></RSAKeyValue>",
         "\t" + m + " ", " AQAB "},
        {"white space only", "<RSAKeyValue><Modulus>  </Modulus><Exponent>\n</Exponent></RSAKeyValue>", "  ",
         "\n"},
        {"non-ASCII text", "<RSAKeyValue><Modulus>\xC3\xA9&#x20AC;</Modulus><Exponent/></RSAKeyValue>",
         "\xC3\xA9\xE2\x82\xAC", ""},
        {"missing modulus", "<RSAKeyValue><Exponent>AQAB</Exponent></RSAKeyValue>", "", "AQAB"},
        {"empty root", "<RSAKeyValue/>", "", ""},
        {"empty elements", "<RSAKeyValue><Modulus/><Exponent></Exponent></RSAKeyValue>", "", ""},
        {"lower-case name ignored",
         "<RSAKeyValue><modulus>" + m + "</modulus><Exponent>AQAB</Exponent></RSAKeyValue>", "", "AQAB"},
        {"other elements ignored",
         "<RSAKeyValue><P>x</P><Modulus a=\"1\">" + m +
             "</Modulus><Q><Exponent>AAAA</Exponent></Q><Exponent>AQAB</Exponent></RSAKeyValue>",
         m, "AQAB"},
        {"only the root's own children count",
         "<RSAKeyValue><Inner><Modulus>" + m + "</Modulus></Inner></RSAKeyValue>", "", ""},
        {"text of a nested element is not the element's own",
         "<RSAKeyValue><Modulus>AB<b>no</b>CD</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>", "ABCD",
         "AQAB"},
        {"the root itself is not its child", "<Modulus>" + m + "</Modulus>", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto texts = readKeyTexts(c.document);
        // Must be an ASSERT: the lines after it dereference the result, which holds no texts after
        // a failure. It also ends the test, so later cases do not run, while a failed EXPECT lets
        // them go on.
        ASSERT_TRUE(texts.has_value()) << texts.error().message();
        EXPECT_EQ(texts->modulus, c.modulus);
        EXPECT_EQ(texts->exponent, c.exponent);
    }
}

// The parser's own message comes back: pugixml's description on Linux, XmlLite's code on Windows.
TEST(KeyTexts, DocumentsThatAreNotWellFormedFailWithTheParsersMessage) {
    // Well-formed XML can be refused too: the document type case has a proper entity and must
    // still fail. "cut short" ends 278 characters into the modulus (300 - 22), before any end tag.
    const struct {
        const char* name;
        std::string document;
        const char* message;  // a part of the expected message, where the parser's text is known
    } cases[] = {
#ifdef _WIN32
        {"mismatched end tag", "<a><b></a>", "0xC00CEE3B"},
        {"empty", "", "0xC00CEE01"},
        {"byte-order mark only", "\xEF\xBB\xBF", "0xC00CEE01"},
    // Two are not here: Wine's reader closes an unclosed root by itself, and it aborts the
    // process on a declaration alone; XmlLite on Windows reports both as 0xC00CEE01.
#else
        {"mismatched end tag", "<a><b></a>", "Start-end tags mismatch"},
        {"empty", "", "No document element found"},
        {"byte-order mark only", "\xEF\xBB\xBF", "No document element found"},
        {"unclosed root", "<a><b></b>", "Start-end tags mismatch"},
        {"declaration only", "<?xml version=\"1.0\"?>", "No document element found"},
#endif
        {"comment only", "<!-- no key -->", "XML parse error"},
        {"two roots", shipped() + shipped(), "XML parse error"},
        {"text after the root", shipped() + "junk", "XML parse error"},
        {"text before the root", "junk" + shipped(), "XML parse error"},
        {"declaration after a comment", "<!-- c --><?xml version=\"1.0\"?>" + shipped(), "XML parse error"},
        {"document type", "<!DOCTYPE k [<!ENTITY e \"AQAB\">]><k><Exponent>&e;</Exponent></k>",
         "XML parse error"},
        {"bad attribute", "<RSAKeyValue a=1><Modulus/></RSAKeyValue>", "XML parse error"},
        {"cut short", shipped().substr(0, 300), "XML parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto texts = readKeyTexts(c.document);
        // The message is evaluated only when the assertion fails, that is when texts does hold a
        // value, so reading the modulus there is valid.
        ASSERT_FALSE(texts.has_value()) << "modulus '" << texts->modulus << "'";
        // A substring search, as the platform's parser may put more text around the expected part.
        EXPECT_NE(texts.error().message().find(c.message), std::string::npos) << texts.error().message();
    }
}

}  // namespace
