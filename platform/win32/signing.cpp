// The publisher's side over BCrypt (CNG): key generation, PKCS#8 PEM, signing.
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/signing/der.h"
#include "platform/win32/cng.h"

namespace platform::crypto {

namespace {

using namespace cng;

// BCRYPT_RSAFULLPRIVATE_BLOB: header, then e, n, p, q, dp, dq, qinv, d, all big-endian.
base::Result<der::RsaPrivateKey> partsOfBlob(std::string_view blob) {
    // The header starts zeroed and is filled by memcpy, because a string_view promises no
    // alignment for a struct read in place.
    BCRYPT_RSAKEY_BLOB header{};
    if (blob.size() < sizeof header) return base::fail("short RSA key blob");
    std::memcpy(&header, blob.data(), sizeof header);
    // The header gives only four widths, so dp and qinv borrow the width of p, dq that of q, and d
    // that of n. With a 256-byte modulus and 128-byte primes, d is read as 256 bytes and the five
    // prime-sized numbers as 128 each. The order must match `fields` entry by entry.
    const std::size_t widths[] = {header.cbPublicExp, header.cbModulus, header.cbPrime1, header.cbPrime2,
                                  header.cbPrime1,    header.cbPrime2,  header.cbPrime1, header.cbModulus};
    der::RsaPrivateKey key;
    std::string* fields[] = {&key.publicExponent, &key.modulus,   &key.prime1,      &key.prime2,
                             &key.exponent1,      &key.exponent2, &key.coefficient, &key.privateExponent};
    std::size_t pos = sizeof header;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        // `pos` never passes the end of the blob, because each width was checked before it was
        // added, so the subtraction cannot wrap.
        if (blob.size() - pos < widths[i]) return base::fail("short RSA key blob");
        *fields[i] = std::string(stripLeadingZeros(blob.substr(pos, widths[i])));
        pos += widths[i];
    }
    return key;
}

// Callers must check two things first: that the key's exponent equals the constant
// `publicExponent`, which is written here in place of the key's own, and that fitsFullBlob()
// holds, since each number is padded to a width taken from n, p or q.
std::string fullPrivateBlob(const der::RsaPrivateKey& key) {
    const std::size_t width1 = key.prime1.size();
    const std::size_t width2 = key.prime2.size();
    const std::size_t widthN = key.modulus.size();
    std::string blob = headerBytes(blobHeader(BCRYPT_RSAFULLPRIVATE_MAGIC, key.modulus, width1, width2));
    appendPadded(blob, publicExponent, publicExponent.size());
    appendPadded(blob, key.modulus, widthN);
    appendPadded(blob, key.prime1, width1);
    appendPadded(blob, key.prime2, width2);
    appendPadded(blob, key.exponent1, width1);
    appendPadded(blob, key.exponent2, width2);
    appendPadded(blob, key.coefficient, width1);
    appendPadded(blob, key.privateExponent, widthN);
    return blob;
}

// The numbers of a private key must fit the fields that the full blob sizes from n, p and q.
bool fitsFullBlob(const der::RsaPrivateKey& key) {
    // A shorter number is fine, as it gets padded: a 127-byte exponent1 beside a 128-byte prime1
    // fills its field. A longer one would shift everything after it.
    return key.exponent1.size() <= key.prime1.size() && key.exponent2.size() <= key.prime2.size() &&
           key.coefficient.size() <= key.prime1.size() && key.privateExponent.size() <= key.modulus.size();
}

}  // namespace

// The numbers are kept beside the handle, so that pem() and publicKey() cannot fail.
struct PrivateKey::State {
    KeyHandle key;
    der::RsaPrivateKey parts;
};

// The special members are defaulted below State, where the type is complete and can be destroyed.
// A default-constructed key has no State, which is why pem(), publicKey() and sign() test `state_`
// first.
PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

base::Result<PrivateKey> PrivateKey::generate(int bits) {
    if (bits <= 0) return base::fail("RSA key generation failed: bad key size");
    auto state = std::make_unique<State>();
    // BCrypt's RSA keys have public exponent 65537 unless told otherwise.
    NTSTATUS status = BCryptGenerateKeyPair(rsaProvider(), state->key.out(), static_cast<ULONG>(bits), 0);
    // CNG does not let a generated pair be used or exported until it is finalized.
    if (succeeded(status)) status = BCryptFinalizeKeyPair(state->key.get(), 0);
    if (!succeeded(status)) return base::fail(bcryptError("RSA key generation failed", status));
    ULONG size = 0;
    // With no buffer the call only reports the size needed; the second call fills the string, and
    // the resize below trims it to what was really written.
    status = BCryptExportKey(state->key.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0);
    std::string blob(size, '\0');
    if (succeeded(status)) {
        status = BCryptExportKey(state->key.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, bytesOf(blob), size,
                                 &size, 0);
    }
    if (!succeeded(status)) return base::fail(bcryptError("cannot export the new RSA key", status));
    blob.resize(size);
    auto parts = partsOfBlob(blob);
    if (!parts) return base::fail(parts.error());
    // PublicKey carries only the modulus, so a key with another exponent could not be described by
    // publicKey().
    if (parts->publicExponent != publicExponent)
        return base::fail("RSA key generation gave another exponent");
    state->parts = std::move(*parts);
    PrivateKey result;
    result.state_ = std::move(state);
    return result;
}

base::Result<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
    auto der = der::unarmour("PRIVATE KEY", pem);
    if (!der) return base::fail(der.error());
    auto parts = der::decodePrivateKeyInfo(*der);
    if (!parts) return base::fail(parts.error());
    // Keys of another exponent would make keyDocument() name the wrong key.
    if (parts->publicExponent != publicExponent) {
        return base::fail("unsupported RSA key: public exponent is not 65537");
    }
    if (!fitsFullBlob(*parts)) return base::fail("malformed private key: inconsistent numbers");
    auto state = std::make_unique<State>();
    std::string blob = fullPrivateBlob(*parts);
    const NTSTATUS status = BCryptImportKeyPair(rsaProvider(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB,
                                                state->key.out(), bytesOf(blob), ulongSize(blob.size()), 0);
    // The blob holds the private numbers in plain form. It is wiped before the status is looked
    // at, so the failing path clears it too; a plain memset could be optimised away.
    SecureZeroMemory(blob.data(), blob.size());
    if (!succeeded(status)) return base::fail(bcryptError("cannot import the private key", status));
    state->parts = std::move(*parts);
    PrivateKey result;
    result.state_ = std::move(state);
    return result;
}

std::string PrivateKey::pem() const {
    if (!state_) return {};
    return der::armour("PRIVATE KEY", der::encodePrivateKeyInfo(state_->parts));
}

PublicKey PrivateKey::publicKey() const {
    if (!state_) return {};
    return PublicKey{state_->parts.modulus};
}

base::Result<std::string> PrivateKey::sign(std::string_view message) const {
    if (!state_) return base::fail("no private key");
    Digest digest = sha256(message);
    // The padding info names the hash for the PKCS#1 signature, so it has to agree with the digest
    // computed above.
    BCRYPT_PKCS1_PADDING_INFO padding = sha256Padding();
    ULONG size = 0;
    // This call passes no output buffer and only asks for the signature's length, which for RSA is
    // that of the modulus: 256 bytes for a 2048-bit key.
    NTSTATUS status = BCryptSignHash(state_->key.get(), &padding, digest.data(), ulongSize(digest.size()),
                                     nullptr, 0, &size, BCRYPT_PAD_PKCS1);
    std::string signature(size, '\0');
    if (succeeded(status)) {
        status = BCryptSignHash(state_->key.get(), &padding, digest.data(), ulongSize(digest.size()),
                                bytesOf(signature), size, &size, BCRYPT_PAD_PKCS1);
    }
    if (!succeeded(status)) return base::fail(bcryptError("signing failed", status));
    signature.resize(size);
    return signature;
}

}  // namespace platform::crypto
