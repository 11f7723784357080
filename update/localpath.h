#pragma once
// Lexical path rules shared by the local-path test and the release rules.
#include <string>
#include <string_view>

namespace update {

// The path cleaned lexically with both '/' and '\' as separators and '/' in the result: repeated
// separators collapsed, "." components dropped, a component followed by ".." removed with it,
// ".." at the root dropped, a trailing separator dropped; the empty result is ".".
std::string cleanPath(std::string_view path);

// The rule for the ends of a path component, which the release rules and the publisher tool
// both apply: no White_Space character first or last, and no '.' last, all of which Windows drops
// from a name. The component is not empty.
enum class NameEdge { holds, whiteSpace, finalDot };
NameEdge nameEdge(std::string_view component);

// True when the component is a reserved device name (CON, aux, "NUL.txt", "COM¹", "lpt3 ", ...).
bool isReservedName(std::string_view component);

}  // namespace update
