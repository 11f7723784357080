#pragma once
// The PKCS#8 form of an RSA private key (PrivateKeyInfo around a PKCS#1 RSAPrivateKey) in DER,
// and its PEM armour. BCrypt keeps keys only in its own blobs, so the Windows back end needs
// this to read and write the files that openssl reads and writes.
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::der {

// The eight numbers of a two-prime RSA private key, each unsigned big-endian without leading
// zero bytes (zero is the empty text).
struct RsaPrivateKey {
    std::string modulus;
    std::string publicExponent;
    std::string privateExponent;
    std::string prime1;
    std::string prime2;
    std::string exponent1;
    std::string exponent2;
    std::string coefficient;
};

// The DER of PrivateKeyInfo (version 0, rsaEncryption with NULL parameters, no attributes):
// byte for byte what `openssl genpkey` writes for the same key.
std::string encodePrivateKeyInfo(const RsaPrivateKey& key);
// Reads PrivateKeyInfo with an rsaEncryption key; strict DER, nothing may follow.
base::Result<RsaPrivateKey> decodePrivateKeyInfo(std::string_view der);

// "-----BEGIN <label>-----", the base64 of `der` in lines of 64 characters, "-----END <label>-----",
// each line ended by a line feed.
std::string armour(std::string_view label, std::string_view der);
// The bytes of the first block with `label`; text around the block, carriage returns and other
// white space inside it are accepted.
base::Result<std::string> unarmour(std::string_view label, std::string_view pem);

}  // namespace platform::der
