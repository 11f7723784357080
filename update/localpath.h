#pragma once
// Lexical path rules shared by the local-path test and the release rules.
#include <string>
#include <string_view>

namespace update {

// The path cleaned lexically with both '/' and '\' as separators and '/' in the result: repeated
// separators collapsed, "." components dropped, a component followed by ".." removed with it,
// ".." at the root dropped, a trailing separator dropped; the empty result is ".".
std::string cleanPath(std::string_view path);

// True when the component is a reserved device name (CON, aux, "NUL.txt", "COM¹", "lpt3 ", ...).
bool isReservedName(std::string_view component);

}  // namespace update
