// SHA-256 and RSA over OpenSSL 3 libcrypto.
#include "platform/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/crypto_backend.h"
#include "platform/der.h"

namespace platform::crypto {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr unsigned long publicExponent = 65537;

// A failure of the hash engine itself (no memory for a context) leaves nothing sensible to return.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}

// Fetched once: the implicit fetch inside EVP_sha256 would repeat a provider look-up per file.
const EVP_MD* sha256Method() {
    static EVP_MD* const method = [] {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (md == nullptr) fatal("SHA-256 is not available from libcrypto");
        return md;
    }();
    return method;
}

// The failure with libcrypto's reason; the thread's error queue is emptied so that the next
// user of libcrypto on this thread (libcurl's TLS among them) sees none of it.
base::Error libcryptoError(const std::string& what) {
    std::string message = what;
    if (unsigned long code = ERR_peek_last_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    ERR_clear_error();
    return base::Error(message);
}

std::string bignumBytes(const BIGNUM* number, int length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), length);
    return bytes;
}

Bignum bignumOf(std::string_view bytes) {
    return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()), nullptr));
}

base::Result<Pkey> publicKeyOf(std::string_view modulus) {
    Bignum n = bignumOf(modulus);
    Bignum e(BN_new());
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder || BN_set_word(e.get(), publicExponent) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return base::fail(libcryptoError("cannot build the public key"));
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return base::fail(libcryptoError("cannot build the public key"));
    }
    return Pkey(key);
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

// ---- SHA-256 ----

struct Sha256::State {
    MdContext context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context) throw std::bad_alloc();
    if (EVP_DigestInit_ex(state_->context.get(), sha256Method(), nullptr) != 1)
        fatal("EVP_DigestInit_ex failed");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context.get(), data, size) != 1) fatal("EVP_DigestUpdate failed");
}

Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        fatal("EVP_DigestFinal_ex failed");
    }
    return digest;
}

Digest sha256(std::string_view data) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, sha256Method(), nullptr) != 1) {
        fatal("EVP_Digest failed");
    }
    return digest;
}

// ---- RSA verification ----

base::Status backend::verify(std::string_view modulus, const Digest& digest, std::string_view signature) {
    auto key = publicKeyOf(modulus);
    if (!key) return base::fail(key.error());
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), sha256Method()) != 1) {
        return base::fail(libcryptoError("cannot set up the signature check"));
    }
    const int verdict =
        EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                        signature.size(), digest.data(), digest.size());
    if (verdict != 1) return base::fail(libcryptoError("signature does not verify"));
    return {};
}

// ---- private keys ----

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
