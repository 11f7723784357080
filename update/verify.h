#pragma once
// The steps of verify after the signature, on their own for the fuzz target.
#include <string_view>

#include "base/error.h"
#include "update/release.h"

namespace update {

// Decodes a body whose signature has been checked and applies every rule of a release record:
// the steps of verify from the JSON decoding on, with the same messages.
base::Result<release> acceptBody(std::string_view body);

}  // namespace update
