#pragma once
// Reading the two key files, each where the other is expected too: the publisher keeps both side
// by side, and the parser's own words would not say that the wrong one was given.
#include <string>

#include "base/error.h"
#include "platform/crypto.h"

namespace vkrelease {

// The public key document that verify and install take as --key.
base::Result<platform::crypto::PublicKey> readKeyDocument(const std::string& path);
// The private signing key that publish takes as --key.
base::Result<platform::crypto::PrivateKey> readSigningKey(const std::string& path);

}  // namespace vkrelease
