// SHA-256 and RSA over OpenSSL 3 libcrypto.
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/crypto_backend.h"
#include "platform/posix/libcrypto.h"

namespace platform::crypto {

using namespace libcrypto;

namespace {

using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// A failure of the hash engine itself (no memory for a context) leaves nothing sensible to return.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}

// Fetched once: the implicit fetch inside EVP_sha256 would repeat a provider look-up per file.
const EVP_MD* sha256Method() {
    // The static is initialised once, even when several threads call at the same time, and the
    // method is kept for the life of the process. A failed fetch aborts inside the lambda, so
    // callers need no null test.
    static EVP_MD* const method = [] {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (md == nullptr) fatal("SHA-256 is not available from libcrypto");
        return md;
    }();
    return method;
}

// Reads the bytes as an unsigned big-endian number: the two bytes 01 00 give 256, and leading zero
// bytes change nothing. The result is null when libcrypto cannot allocate, which publicKeyOf
// tests.
Bignum bignumOf(std::string_view bytes) {
    return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()), nullptr));
}

base::Result<Pkey> publicKeyOf(std::string_view modulus) {
    Bignum n = bignumOf(modulus);
    Bignum e(BN_new());
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    // The null tests stand first, so that short-circuiting keeps null pointers from the calls
    // after them. The builder refers to n and e without copying them, so both must live until
    // OSSL_PARAM_BLD_to_param has run.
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
    // From here the Pkey owns the raw key that EVP_PKEY_fromdata allocated.
    return Pkey(key);
}

}  // namespace

// Appends the newest entry of this thread's libcrypto error queue to the text, then empties the
// queue, so that a later failure cannot report this one's cause. Call it right after the call that
// failed.
base::Error libcrypto::libcryptoError(const std::string& what) {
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

// Defined here, where State is complete. A moved-from Sha256 has no state, so only assignment or
// destruction may follow.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context.get(), data, size) != 1) fatal("EVP_DigestUpdate failed");
}

// Finalises the context without starting it again, so one object yields one digest and takes no
// update afterwards.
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
    // The order matters: padding and digest method can be set only once EVP_PKEY_verify_init has
    // chosen the operation. The method names the hash that the signature must declare; the data
    // itself was hashed by the caller.
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), sha256Method()) != 1) {
        return base::fail(libcryptoError("cannot set up the signature check"));
    }
    const int verdict =
        EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                        signature.size(), digest.data(), digest.size());
    // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error, so
    // only 1 may pass.
    if (verdict != 1) return base::fail(libcryptoError("signature does not verify"));
    return {};
}

}  // namespace platform::crypto
