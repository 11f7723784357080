// The publisher's side over OpenSSL 3 libcrypto: key generation, PKCS#8 PEM, signing.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/posix/libcrypto.h"
#include "platform/signing/der.h"

namespace platform::crypto {

namespace {

using namespace libcrypto;

using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bignumBytes(const BIGNUM* number, int length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), length);
    return bytes;
}

// Keys of another exponent would make keyDocument() name the wrong key.
base::Status checkExponent(const EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
        return base::fail(libcryptoError("cannot read the public exponent"));
    }
    Bignum e(raw);
    if (!BN_is_word(e.get(), publicExponent))
        return base::fail("unsupported RSA key: public exponent is not 65537");
    return {};
}

}  // namespace

struct PrivateKey::State {
    Pkey key;
};

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

base::Result<PrivateKey> PrivateKey::generate(int bits) {
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    Bignum e(BN_new());
    EVP_PKEY* raw = nullptr;
    if (!context || !e || BN_set_word(e.get(), publicExponent) != 1 ||
        EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), e.get()) != 1 ||
        EVP_PKEY_generate(context.get(), &raw) != 1) {
        return base::fail(libcryptoError("RSA key generation failed"));
    }
    PrivateKey result;
    result.state_ = std::make_unique<State>();
    result.state_->key.reset(raw);
    return result;
}

base::Result<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
    auto der = der::unarmour("PRIVATE KEY", pem);
    if (!der) return base::fail(der.error());
    // Parsed through libcrypto itself; the portable reader only removes the armour, so both
    // back ends accept the same files.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der->size())));
    if (!info || cursor != reinterpret_cast<const unsigned char*>(der->data() + der->size())) {
        return base::fail(libcryptoError("malformed private key"));
    }
    Pkey key(EVP_PKCS82PKEY(info.get()));
    if (!key) return base::fail(libcryptoError("malformed private key"));
    if (!EVP_PKEY_is_a(key.get(), "RSA")) return base::fail("private key is not an RSA key");
    if (auto exponent = checkExponent(key.get()); !exponent) return base::fail(exponent.error());
    PrivateKey result;
    result.state_ = std::make_unique<State>();
    result.state_->key = std::move(key);
    return result;
}

std::string PrivateKey::pem() const {
    if (!state_) return {};
    Bio bio(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey writes PKCS#8 ("PRIVATE KEY"), as openssl genpkey does.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), state_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

PublicKey PrivateKey::publicKey() const {
    if (!state_) return {};
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(state_->key.get(), OSSL_PKEY_PARAM_RSA_N, &raw) != 1) {
        ERR_clear_error();
        return {};
    }
    Bignum n(raw);
    return PublicKey{bignumBytes(n.get(), EVP_PKEY_get_size(state_->key.get()))};
}

base::Result<std::string> PrivateKey::sign(std::string_view message) const {
    if (!state_) return base::fail("no private key");
    MdContext context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;  // owned by `context`
    if (!context ||
        EVP_DigestSignInit_ex(context.get(), &keyContext, "SHA256", nullptr, nullptr, state_->key.get(),
                              nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
        return base::fail(libcryptoError("cannot set up signing"));
    }
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (EVP_DigestSign(context.get(), nullptr, &size, data, message.size()) != 1) {
        return base::fail(libcryptoError("signing failed"));
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                       message.size()) != 1) {
        return base::fail(libcryptoError("signing failed"));
    }
    signature.resize(size);
    return signature;
}

}  // namespace platform::crypto
