#pragma once
// Standard base64 and hexadecimal, and JSON string literals.
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Standard alphabet with '=' padding required; carriage returns and line feeds are skipped
// anywhere; any other character outside the alphabet, or wrong padding, is an error.
Result<std::string> base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

// The value of one hexadecimal digit of either letter case, or -1.
int hexValue(char c);
// Hexadecimal of either letter case; an odd length or another character is an error.
Result<std::string> hexDecode(std::string_view text);
// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string hexEncode(std::string_view bytes);

// `text` as a JSON string literal, quotes included: '"' and '\\' escaped, control characters as
// \u00XX; every other byte, UTF-8 or not, as it stands.
std::string jsonQuote(std::string_view text);

}  // namespace base
