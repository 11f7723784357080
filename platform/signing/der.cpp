/*
 * Turns an RSA private key into PKCS#8 DER and back, and wraps such bytes in PEM text or takes
 * them out again. Encoding works from the inside out, because the length of an element stands in
 * front of its content and has to be known first. Decoding goes from the outside in, with a fresh
 * bounded Reader for each nested structure whose content holds further elements; the views it
 * hands out point into the caller's bytes until the finished numbers are copied. The first failure
 * ends a decode. A key file is read by unarmour and then decodePrivateKeyInfo, and written by
 * encodePrivateKeyInfo and then armour.
 */
#include "platform/signing/der.h"

#include <array>
#include <cstdint>

#include "base/codec.h"
#include "platform/crypto.h"

namespace platform::der {

namespace {

constexpr std::uint8_t tagInteger = 0x02;
constexpr std::uint8_t tagOctetString = 0x04;
constexpr std::uint8_t tagNull = 0x05;
constexpr std::uint8_t tagObjectIdentifier = 0x06;
constexpr std::uint8_t tagSequence = 0x30;
constexpr std::uint8_t tagAttributes = 0xA0;  // [0] IMPLICIT SET OF Attribute

// 1.2.840.113549.1.1.1
constexpr std::string_view rsaEncryption = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";

// ---- encoding ----

void appendLength(std::string& out, std::size_t length) {
    // Below 128 the length is its own single byte. From there on a byte of 0x80 plus the count of
    // length bytes comes first, then the length with its high byte leading: 5 gives 05, 200 gives
    // 81 C8 and 300 gives 82 01 2C.
    if (length < 0x80) {
        out.push_back(static_cast<char>(length));
        return;
    }
    std::array<char, sizeof(std::size_t)> bytes{};
    std::size_t count = 0;
    // Collects the low byte first and stops once nothing is left, so no leading zero byte is
    // written, as DER demands; the loop at the end emits them in reverse.
    for (std::size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = static_cast<char>(rest & 0xFF);
    out.push_back(static_cast<char>(0x80 | count));
    while (count != 0) out.push_back(bytes[--count]);
}

std::string element(std::uint8_t tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    appendLength(out, content.size());
    out.append(content);
    return out;
}

// An unsigned number as a DER INTEGER: minimal, with a zero byte in front when the top bit is set.
std::string integer(std::string_view unsignedBytes) {
    std::string_view digits = crypto::stripLeadingZeros(unsignedBytes);
    std::string content;
    // Zero has no digits but still needs one content byte, so integer("") gives 02 01 00. The
    // number 0x80 would read as negative and becomes 02 02 00 80, while 0x7F stays 02 01 7F.
    if (digits.empty() || (static_cast<std::uint8_t>(digits.front()) & 0x80) != 0) content.push_back('\0');
    content.append(digits);
    return element(tagInteger, content);
}

// ---- decoding ----

base::Error malformed(std::string_view what) {
    return base::Error("malformed private key: " + std::string(what));
}

// Reads one element after another from a bounded view; every read checks the bounds.
class Reader {
public:
    // Keeps only a view: the bytes behind it must outlive the reader and the views that next
    // returns.
    explicit Reader(std::string_view data) : data_(data) {}

    bool atEnd() const { return data_.empty(); }
    // Consumes nothing, so an optional element can be tested for before next is called; false at
    // the end of the data.
    bool peekTag(std::uint8_t tag) const {
        return !data_.empty() && static_cast<std::uint8_t>(data_[0]) == tag;
    }

    // The content of the next element, which must carry `tag`.
    base::Result<std::string_view> next(std::uint8_t tag) {
        if (!peekTag(tag)) return base::fail(malformed("unexpected element"));
        if (data_.size() < 2) return base::fail(malformed("truncated"));
        std::size_t pos = 1;
        std::size_t length = static_cast<std::uint8_t>(data_[pos++]);
        if (length == 0x80) return base::fail(malformed("indefinite length"));
        if (length > 0x80) {
            std::size_t count = length & 0x7F;
            // Four length bytes fit even a 32-bit size_t, so the shifts below lose nothing. The
            // subtraction cannot wrap: pos is 2 here and the size is at least 2.
            if (count > 4 || data_.size() - pos < count) return base::fail(malformed("bad length"));
            length = 0;
            for (std::size_t i = 0; i < count; ++i)
                length = (length << 8) | static_cast<std::uint8_t>(data_[pos++]);
            // DER: the shortest form of the length only.
            if (length < 0x80 || (count > 1 && (length >> (8 * (count - 1))) == 0)) {
                // 81 7F is refused because 7F alone says the same, and 82 00 FF because its first
                // byte adds nothing (0xFF >> 8 is 0).
                return base::fail(malformed("non-minimal length"));
            }
        }
        // Compares with what remains instead of adding pos and length, a sum that could wrap where
        // size_t has 32 bits.
        if (data_.size() - pos < length) return base::fail(malformed("truncated"));
        std::string_view content = data_.substr(pos, length);
        data_.remove_prefix(pos + length);
        return content;
    }

    // A non-negative INTEGER as unsigned big-endian bytes without leading zeros.
    base::Result<std::string> nextUnsigned() {
        auto content = next(tagInteger);
        if (!content) return base::fail(content.error());
        std::string_view c = *content;
        if (c.empty()) return base::fail(malformed("empty integer"));
        auto first = static_cast<std::uint8_t>(c[0]);
        if ((first & 0x80) != 0) return base::fail(malformed("negative integer"));
        // 00 80 is the required form of 128 and passes; 00 7F is refused, since 7F alone is
        // already non-negative.
        if (c.size() > 1 && first == 0 && (static_cast<std::uint8_t>(c[1]) & 0x80) == 0) {
            return base::fail(malformed("non-minimal integer"));
        }
        return std::string(crypto::stripLeadingZeros(c));
    }

    base::Status expectZero() {
        auto value = nextUnsigned();
        if (!value) return base::fail(value.error());
        // Zero arrives from nextUnsigned as the empty text, so a digit left over means another
        // version.
        if (!value->empty()) return base::fail(malformed("unsupported version"));
        return {};
    }

private:
    // What is still unread. next cuts an element off the front only when it succeeds; a failed
    // read leaves the position where it was.
    std::string_view data_;
};

base::Status checkAlgorithm(std::string_view algorithmIdentifier) {
    // Expects the content of the algorithm's SEQUENCE, not the element itself. The NULL parameters
    // may be absent, but if present they must be empty and last.
    Reader reader(algorithmIdentifier);
    auto oid = reader.next(tagObjectIdentifier);
    if (!oid) return base::fail(oid.error());
    if (*oid != rsaEncryption) return base::fail(base::Error("private key is not an RSA key"));
    if (reader.peekTag(tagNull)) {
        auto parameters = reader.next(tagNull);
        if (!parameters) return base::fail(parameters.error());
        if (!parameters->empty()) return base::fail(malformed("bad algorithm parameters"));
    }
    if (!reader.atEnd()) return base::fail(malformed("bad algorithm identifier"));
    return {};
}

// Both key structures are one SEQUENCE, the whole of `der`, that opens with version 0: a reader
// of the elements after the version.
base::Result<Reader> versionZeroSequence(std::string_view der) {
    Reader outer(der);
    auto sequence = outer.next(tagSequence);
    if (!sequence) return base::fail(sequence.error());
    if (!outer.atEnd()) return base::fail(malformed("trailing data"));
    Reader reader(*sequence);
    if (auto version = reader.expectZero(); !version) return base::fail(version.error());
    return reader;
}

// PKCS#1 RSAPrivateKey, version 0 (two primes).
base::Result<RsaPrivateKey> decodeRsaPrivateKey(std::string_view der) {
    auto reader = versionZeroSequence(der);
    if (!reader) return base::fail(reader.error());
    RsaPrivateKey key;
    // The elements carry no names, only their order. This list must match the one in
    // encodePrivateKeyInfo: two swapped entries would decode without an error into the wrong
    // fields.
    for (std::string* field : {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1,
                               &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient}) {
        auto value = reader->nextUnsigned();
        if (!value) return base::fail(value.error());
        *field = std::move(*value);
    }
    if (!reader->atEnd()) return base::fail(malformed("trailing data"));
    // nextUnsigned accepts zero and returns it as empty text, so these four are tested separately.
    if (key.modulus.empty() || key.publicExponent.empty() || key.prime1.empty() || key.prime2.empty()) {
        return base::fail(malformed("zero key component"));
    }
    return key;
}

// The base64 alphabet check is the decoder's; this only drops the line structure of the armour.
std::string withoutWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

}  // namespace

std::string encodePrivateKeyInfo(const RsaPrivateKey& key) {
    std::string rsaKey = integer("");
    for (const std::string* field : {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1,
                                     &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient}) {
        rsaKey += integer(*field);
    }
    std::string algorithm = element(tagObjectIdentifier, rsaEncryption) + element(tagNull, "");
    // The whole PKCS#1 sequence becomes the content of an OCTET STRING, which is why decoding it
    // starts over with a new reader and a second version.
    std::string info =
        integer("") + element(tagSequence, algorithm) + element(tagOctetString, element(tagSequence, rsaKey));
    return element(tagSequence, info);
}

base::Result<RsaPrivateKey> decodePrivateKeyInfo(std::string_view der) {
    auto reader = versionZeroSequence(der);
    if (!reader) return base::fail(reader.error());
    auto algorithm = reader->next(tagSequence);
    if (!algorithm) return base::fail(algorithm.error());
    if (auto checked = checkAlgorithm(*algorithm); !checked) return base::fail(checked.error());
    auto rsaKey = reader->next(tagOctetString);
    if (!rsaKey) return base::fail(rsaKey.error());
    // Attributes are checked for their tag and length and then dropped, so a key that carried them
    // is encoded without them afterwards.
    if (reader->peekTag(tagAttributes)) {
        if (auto attributes = reader->next(tagAttributes); !attributes) return base::fail(attributes.error());
    }
    if (!reader->atEnd()) return base::fail(malformed("trailing data"));
    return decodeRsaPrivateKey(*rsaKey);
}

std::string armour(std::string_view label, std::string_view der) {
    const std::string text = base::base64Encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // A line of 64 characters stands for 48 bytes. append clips at the end of the text, so 100
    // characters give lines of 64 and 36.
    for (std::size_t pos = 0; pos < text.size(); pos += 64) {
        out.append(text, pos, 64);
        out.push_back('\n');
    }
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

base::Result<std::string> unarmour(std::string_view label, std::string_view pem) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t start = pem.find(begin);
    if (start == std::string_view::npos)
        return base::fail("no \"" + std::string(label) + "\" block in the PEM text");
    const std::size_t bodyStart = start + begin.size();
    // Searching from behind the opening marker skips an end marker that stands in the text before
    // the block.
    const std::size_t stop = pem.find(end, bodyStart);
    if (stop == std::string_view::npos)
        return base::fail("unterminated \"" + std::string(label) + "\" block");
    auto bytes = base::base64Decode(withoutWhiteSpace(pem.substr(bodyStart, stop - bodyStart)));
    if (!bytes) return base::fail("bad PEM body: " + bytes.error().message());
    if (bytes->empty()) return base::fail("empty \"" + std::string(label) + "\" block");
    return std::move(*bytes);
}

}  // namespace platform::der
