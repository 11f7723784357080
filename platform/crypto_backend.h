#pragma once
// What each crypto back end provides to the portable half in platform/crypto.cpp.
#include <string_view>

#include "base/error.h"
#include "platform/crypto.h"

namespace platform::crypto::backend {

// PKCS#1 v1.5 check with exponent 65537; `modulus` has no leading zero bytes and `signature`
// is already known to be exactly as long as it.
base::Status verify(std::string_view modulus, const Digest& digest, std::string_view signature);

}  // namespace platform::crypto::backend
