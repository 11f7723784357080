// SHA-256 and RSA over BCrypt (CNG).
#include "platform/crypto.h"

// windows.h first: bcrypt.h builds on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/crypto_backend.h"
#include "platform/der.h"

namespace platform::crypto {

namespace {

constexpr std::string_view publicExponent("\x01\x00\x01", 3);

bool succeeded(NTSTATUS status) { return status >= 0; }

// A failure of the hash engine itself leaves nothing sensible to return.
[[noreturn]] void fatal(const char* what, NTSTATUS status) {
    std::fprintf(stderr, "fatal: %s (status 0x%08lX)\n", what, static_cast<unsigned long>(status));
    std::abort();
}

base::Error bcryptError(const std::string& what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return base::Error(what + " (status " + code + ")");
}

// Providers are opened once per process and never closed: opening one costs far more than a
// hash of a small file. Function-local statics make the first use thread-safe.
BCRYPT_ALG_HANDLE openProvider(const wchar_t* algorithm) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0);
    if (!succeeded(status)) fatal("BCryptOpenAlgorithmProvider failed", status);
    return handle;
}

BCRYPT_ALG_HANDLE sha256Provider() {
    static const BCRYPT_ALG_HANDLE handle = openProvider(BCRYPT_SHA256_ALGORITHM);
    return handle;
}

BCRYPT_ALG_HANDLE rsaProvider() {
    static const BCRYPT_ALG_HANDLE handle = openProvider(BCRYPT_RSA_ALGORITHM);
    return handle;
}

struct KeyHandle {
    BCRYPT_KEY_HANDLE handle = nullptr;
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
        if (handle != nullptr) BCryptDestroyKey(handle);
    }
};

ULONG ulongSize(std::size_t size) { return static_cast<ULONG>(size); }

PUCHAR bytesOf(std::string& text) { return reinterpret_cast<PUCHAR>(text.data()); }
PUCHAR bytesOf(std::string_view text) { return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())); }

// `value` right-aligned in a field of `width` bytes, as the blobs want their numbers.
void appendPadded(std::string& blob, std::string_view value, std::size_t width) {
    blob.append(width - value.size(), '\0');
    blob.append(value);
}

std::size_t bitLength(std::string_view number) {
    if (number.empty()) return 0;
    std::size_t bits = 8 * (number.size() - 1);
    for (auto top = static_cast<unsigned char>(number.front()); top != 0; top >>= 1) ++bits;
    return bits;
}

BCRYPT_RSAKEY_BLOB blobHeader(ULONG magic, std::string_view modulus, std::size_t prime1, std::size_t prime2) {
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = magic;
    header.BitLength = ulongSize(bitLength(modulus));
    header.cbPublicExp = ulongSize(publicExponent.size());
    header.cbModulus = ulongSize(modulus.size());
    header.cbPrime1 = ulongSize(prime1);
    header.cbPrime2 = ulongSize(prime2);
    return header;
}

std::string headerBytes(const BCRYPT_RSAKEY_BLOB& header) {
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// BCRYPT_RSAFULLPRIVATE_BLOB: header, then e, n, p, q, dp, dq, qinv, d, all big-endian.
base::Result<der::RsaPrivateKey> partsOfBlob(std::string_view blob) {
    BCRYPT_RSAKEY_BLOB header{};
    if (blob.size() < sizeof header) return base::fail("short RSA key blob");
    std::memcpy(&header, blob.data(), sizeof header);
    const std::size_t widths[] = {header.cbPublicExp, header.cbModulus, header.cbPrime1, header.cbPrime2,
                                  header.cbPrime1,    header.cbPrime2,  header.cbPrime1, header.cbModulus};
    der::RsaPrivateKey key;
    std::string* fields[] = {&key.publicExponent, &key.modulus,   &key.prime1,      &key.prime2,
                             &key.exponent1,      &key.exponent2, &key.coefficient, &key.privateExponent};
    std::size_t pos = sizeof header;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (blob.size() - pos < widths[i]) return base::fail("short RSA key blob");
        *fields[i] = std::string(der::stripLeadingZeros(blob.substr(pos, widths[i])));
        pos += widths[i];
    }
    return key;
}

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
    return key.exponent1.size() <= key.prime1.size() && key.exponent2.size() <= key.prime2.size() &&
           key.coefficient.size() <= key.prime1.size() && key.privateExponent.size() <= key.modulus.size();
}

BCRYPT_PKCS1_PADDING_INFO sha256Padding() {
    BCRYPT_PKCS1_PADDING_INFO padding{};
    padding.pszAlgId = BCRYPT_SHA256_ALGORITHM;
    return padding;
}

}  // namespace

// ---- SHA-256 ----

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // BCrypt keeps the hash object itself when given no buffer (Windows 7 and later).
    const NTSTATUS status = BCryptCreateHash(sha256Provider(), &state_->hash, nullptr, 0, nullptr, 0, 0);
    if (status == static_cast<NTSTATUS>(0xC0000017L)) throw std::bad_alloc();  // STATUS_NO_MEMORY
    if (!succeeded(status)) fatal("BCryptCreateHash failed", status);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    // BCryptHashData takes a ULONG count: feed larger pieces in parts.
    const auto* bytes = static_cast<const unsigned char*>(data);
    constexpr std::size_t largest = 1u << 30;
    while (size != 0) {
        const std::size_t piece = size < largest ? size : largest;
        const NTSTATUS status = BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), ulongSize(piece), 0);
        if (!succeeded(status)) fatal("BCryptHashData failed", status);
        bytes += piece;
        size -= piece;
    }
}

Digest Sha256::finish() {
    Digest digest{};
    const NTSTATUS status = BCryptFinishHash(state_->hash, digest.data(), ulongSize(digest.size()), 0);
    if (!succeeded(status)) fatal("BCryptFinishHash failed", status);
    return digest;
}

Digest sha256(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.finish();
}

// ---- RSA verification ----

base::Status backend::verify(std::string_view modulus, const Digest& digest, std::string_view signature) {
    std::string blob = headerBytes(blobHeader(BCRYPT_RSAPUBLIC_MAGIC, modulus, 0, 0));
    blob.append(publicExponent);
    blob.append(modulus);
    KeyHandle key;
    NTSTATUS status = BCryptImportKeyPair(rsaProvider(), nullptr, BCRYPT_RSAPUBLIC_BLOB, &key.handle,
                                          bytesOf(blob), ulongSize(blob.size()), 0);
    if (!succeeded(status)) return base::fail(bcryptError("cannot import the public key", status));
    BCRYPT_PKCS1_PADDING_INFO padding = sha256Padding();
    status = BCryptVerifySignature(key.handle, &padding, const_cast<PUCHAR>(digest.data()),
                                   ulongSize(digest.size()), bytesOf(signature), ulongSize(signature.size()),
                                   BCRYPT_PAD_PKCS1);
    if (!succeeded(status)) return base::fail(bcryptError("signature does not verify", status));
    return {};
}

// ---- private keys ----

// The numbers are kept beside the handle, so that pem() and publicKey() cannot fail.
struct PrivateKey::State {
    KeyHandle key;
    der::RsaPrivateKey parts;
};

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

base::Result<PrivateKey> PrivateKey::generate(int bits) {
    if (bits <= 0) return base::fail("RSA key generation failed: bad key size");
    auto state = std::make_unique<State>();
    // BCrypt's RSA keys have public exponent 65537 unless told otherwise.
    NTSTATUS status = BCryptGenerateKeyPair(rsaProvider(), &state->key.handle, static_cast<ULONG>(bits), 0);
    if (succeeded(status)) status = BCryptFinalizeKeyPair(state->key.handle, 0);
    if (!succeeded(status)) return base::fail(bcryptError("RSA key generation failed", status));
    ULONG size = 0;
    status = BCryptExportKey(state->key.handle, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0);
    std::string blob(size, '\0');
    if (succeeded(status)) {
        status = BCryptExportKey(state->key.handle, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, bytesOf(blob), size,
                                 &size, 0);
    }
    if (!succeeded(status)) return base::fail(bcryptError("cannot export the new RSA key", status));
    blob.resize(size);
    auto parts = partsOfBlob(blob);
    if (!parts) return base::fail(parts.error());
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
                                                &state->key.handle, bytesOf(blob), ulongSize(blob.size()), 0);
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
    BCRYPT_PKCS1_PADDING_INFO padding = sha256Padding();
    ULONG size = 0;
    NTSTATUS status = BCryptSignHash(state_->key.handle, &padding, digest.data(), ulongSize(digest.size()),
                                     nullptr, 0, &size, BCRYPT_PAD_PKCS1);
    std::string signature(size, '\0');
    if (succeeded(status)) {
        status = BCryptSignHash(state_->key.handle, &padding, digest.data(), ulongSize(digest.size()),
                                bytesOf(signature), size, &size, BCRYPT_PAD_PKCS1);
    }
    if (!succeeded(status)) return base::fail(bcryptError("signing failed", status));
    signature.resize(size);
    return signature;
}

}  // namespace platform::crypto
