#pragma once
// What the two libcrypto halves share: owners of libcrypto's objects and its error text. The
// verification (crypto.cpp) is the launcher's; key generation and signing (platform/signing) are
// the publisher's.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace platform::crypto::libcrypto {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

inline constexpr unsigned long publicExponent = 65537;

// The failure with libcrypto's reason; the thread's error queue is emptied so that the next
// user of libcrypto on this thread (libcurl's TLS among them) sees none of it.
base::Error libcryptoError(const std::string& what);

}  // namespace platform::crypto::libcrypto
