#pragma once
// The reading of the publisher key document: XmlLite on Windows, pugixml on Linux.
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::xml {

struct KeyTexts {
    std::string modulus;   // character data of the root's child named exactly "Modulus"
    std::string exponent;  // character data of the root's child named exactly "Exponent"
};

// Parses `document` (a leading UTF-8 byte-order mark is accepted) and returns the two texts,
// character references resolved and white space kept; a missing element gives an empty text.
// A document that is not well-formed, the empty one included, fails with the parser's message.
base::Result<KeyTexts> readKeyTexts(std::string_view document);

}  // namespace platform::xml
