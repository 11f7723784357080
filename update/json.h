#pragma once
// The strict reader of release bodies: one JSON value decoded straight into `release`, with the
// reading rules of release records and no document tree in between.
#include <string_view>

#include "base/error.h"
#include "update/release.h"

namespace update::json {

// Containers nested deeper than this fail the decoding instead of exhausting the stack.
inline constexpr int maxDepth = 1000;

// Decodes `body`: exactly one JSON value with optional white space around it; a null body is the
// empty release. Member names match field names by simple case folding; for a repeated member the
// last occurrence decides, and a repeated "Files" replaces the earlier list; null sets a field
// back to its initial value. Strings get U+FFFD for bad UTF-8 and for unpaired surrogate
// escapes. Number fields take integers within 64 bits. Unknown members are skipped but must be
// valid JSON. The error names what broke and its byte offset; verify drops it.
base::Result<release> decodeRelease(std::string_view body);

}  // namespace update::json
