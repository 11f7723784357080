#pragma once
// The steps of verify on either side of the signature: after it on their own for the fuzz target,
// and up to it for the publisher, who must tell another key's record from a bad record of its own.
#include <string_view>

#include "base/error.h"
#include "update/release.h"

namespace update {

// Decodes a body whose signature has been checked and applies every rule of a release record:
// the steps of verify from the JSON decoding on, with the same messages.
base::Result<release> acceptBody(std::string_view body);

// Whether the envelope passes the steps of verify up to and including the signature: true for a
// record that this key signed, whatever its body says.
bool signedWith(std::string_view envelope, const platform::crypto::PublicKey& key);

}  // namespace update
