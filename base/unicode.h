#pragma once
// Unicode services over UTF-8 text: decoding with U+FFFD for bad bytes, the simple lower-case
// mapping and the White_Space property (Unicode 15.0), and the conversion to UTF-16.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t replacementCharacter = 0xFFFD;

struct Decoded {
    char32_t codePoint;  // U+FFFD when !valid
    std::size_t length;  // bytes taken: the sequence, or 1 for a bad byte
    bool valid;
};

// Decodes the character at `pos` (pos < text.size()). A byte that does not start a valid, complete,
// shortest-form sequence of a scalar value (no encoded surrogates) is invalid and taken alone.
Decoded decodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point (surrogates too, in their three-byte form).
void appendUtf8(std::string& out, char32_t codePoint);

// The text with every byte that is not part of a valid sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// A byte with 'A' to 'Z' mapped to 'a' to 'z', every other byte as it is.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// The Unicode simple lower-case mapping of one code point (itself when it has none).
char32_t simpleLower(char32_t codePoint);
// Every character mapped by simpleLower; bad bytes become U+FFFD.
std::string toLower(std::string_view text);

// The Unicode simple case folding of one code point (for matching names without regard to case).
char32_t simpleFold(char32_t codePoint);

// The White_Space property.
bool isWhiteSpace(char32_t codePoint);

// UTF-8 to UTF-16: each bad byte becomes U+FFFD, and a three-byte encoded surrogate becomes that
// one code unit. None when the text holds a NUL byte.
std::optional<std::u16string> toUtf16(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate is kept in its three-byte form, so that toUtf16 gives it back.
std::string fromUtf16(std::u16string_view text);

}  // namespace base
