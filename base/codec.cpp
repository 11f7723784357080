#include "base/codec.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view hexDigits = "0123456789abcdef";
constexpr std::int8_t notInAlphabet = -1;

constexpr std::array<std::int8_t, 256> base64Values() {
    std::array<std::int8_t, 256> values{};
    values.fill(notInAlphabet);
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i) {
        values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}

constexpr std::array<std::int8_t, 256> base64Table = base64Values();

Error base64Error(std::size_t offset) {
    return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoding reads quanta of four characters, skipping carriage returns and line feeds wherever
// they stand. The last quantum may end in one or two '=' (after three or two characters of the
// alphabet), and nothing but line breaks may follow it; a text that stops inside a quantum lacks
// its padding. The error names the offset, in the text as given, of the first byte that cannot
// stand where it is, or the text's length when the text ends too early. The unused low bits of a
// padded quantum are not checked: like most decoders we take "QR==" as "QQ==", which changes no
// decoded byte.
Result<std::string> base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t quantum = 0;
    int count = 0;    // characters of the alphabet in the current quantum
    int padding = 0;  // '=' seen so far at its end
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (padding > 0) {
            if (c == '=' && count + padding < 4) {
                ++padding;
                continue;
            }
            return fail(base64Error(i));
        }
        if (c == '=') {
            if (count < 2) return fail(base64Error(i));
            padding = 1;
            continue;
        }
        const std::int8_t value = base64Table[static_cast<unsigned char>(c)];
        if (value == notInAlphabet) return fail(base64Error(i));
        quantum = (quantum << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>(quantum >> 16));
            out.push_back(static_cast<char>(quantum >> 8));
            out.push_back(static_cast<char>(quantum));
            quantum = 0;
            count = 0;
        }
    }
    if (count == 0) return out;
    if (count + padding != 4) return fail(base64Error(text.size()));
    quantum <<= 6 * padding;
    out.push_back(static_cast<char>(quantum >> 16));
    if (count == 3) out.push_back(static_cast<char>(quantum >> 8));
    return out;
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t quantum = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                          << 8 |
                                      static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(base64Alphabet[quantum >> 18]);
        out.push_back(base64Alphabet[(quantum >> 12) & 0x3F]);
        out.push_back(base64Alphabet[(quantum >> 6) & 0x3F]);
        out.push_back(base64Alphabet[quantum & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    std::uint32_t quantum = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) quantum |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(base64Alphabet[quantum >> 18]);
    out.push_back(base64Alphabet[(quantum >> 12) & 0x3F]);
    out.push_back(rest == 2 ? base64Alphabet[(quantum >> 6) & 0x3F] : '=');
    out.push_back('=');
    return out;
}

Result<std::string> hexDecode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hexValue(text[i]) < 0) return fail("invalid hexadecimal data at input byte " + std::to_string(i));
    }
    if (text.size() % 2 != 0) return fail("odd length hexadecimal data");
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<char>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
    }
    return out;
}

std::string hexEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(hexDigits[byte >> 4]);
        out.push_back(hexDigits[byte & 0x0F]);
    }
    return out;
}

std::string jsonQuote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out.push_back(hexDigits[byte >> 4]);
            out.push_back(hexDigits[byte & 0x0F]);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace base
