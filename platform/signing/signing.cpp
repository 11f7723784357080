// The portable part of the publisher's side: the key document of a private key's public half.
#include "base/codec.h"
#include "platform/crypto.h"

namespace platform::crypto {

std::string PrivateKey::keyDocument() const {
    return "<RSAKeyValue><Modulus>" + base::base64Encode(publicKey().modulus) +
           "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
}

}  // namespace platform::crypto
