#include "platform/crypto.h"

#include "base/codec.h"
#include "platform/crypto_backend.h"

namespace platform::crypto {

std::string digestText(const Digest& digest) {
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string_view stripLeadingZeros(std::string_view bytes) {
    while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
    return bytes;
}

base::Status verifyPkcs1Sha256(const PublicKey& key, const Digest& digest, std::string_view signature) {
    // The modulus length is that of the number itself (RFC 8017's k), whatever padding the
    // caller's bytes carry.
    const std::string_view modulus = stripLeadingZeros(key.modulus);
    if (modulus.empty()) return base::fail("invalid public key");
    if (signature.size() != modulus.size())
        return base::fail("signature length differs from the modulus length");
    return backend::verify(modulus, digest, signature);
}

}  // namespace platform::crypto
