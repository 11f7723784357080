#include "platform/crypto.h"

#include "base/codec.h"
#include "platform/crypto_backend.h"
#include "platform/der.h"

namespace platform::crypto {

std::string digestText(const Digest& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(digest.size() * 2, '\0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return text;
}

base::Status verifyPkcs1Sha256(const PublicKey& key, const Digest& digest, std::string_view signature) {
    // The modulus length is that of the number itself (RFC 8017's k), whatever padding the
    // caller's bytes carry.
    const std::string_view modulus = der::stripLeadingZeros(key.modulus);
    if (modulus.empty()) return base::fail("invalid public key");
    if (signature.size() != modulus.size())
        return base::fail("signature length differs from the modulus length");
    return backend::verify(modulus, digest, signature);
}

std::string PrivateKey::keyDocument() const {
    return "<RSAKeyValue><Modulus>" + base::base64Encode(publicKey().modulus) +
           "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
}

}  // namespace platform::crypto
