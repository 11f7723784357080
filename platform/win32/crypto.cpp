// SHA-256 and RSA over BCrypt (CNG).
#include "platform/crypto.h"

// windows.h first: bcrypt.h builds on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "platform/crypto_backend.h"
#include "platform/win32/cng.h"

namespace platform::crypto {

using namespace cng;

namespace {

// A failure of the hash engine itself leaves nothing sensible to return.
[[noreturn]] void fatal(const char* what, NTSTATUS status) {
    // NTSTATUS is signed and failures are negative; the cast to unsigned prints them as plain
    // eight-digit hex.
    std::fprintf(stderr, "fatal: %s (status 0x%08lX)\n", what, static_cast<unsigned long>(status));
    std::abort();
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
    // A failed open aborts inside openProvider, so a handle that is returned at all is usable and
    // callers need no check.
    static const BCRYPT_ALG_HANDLE handle = openProvider(BCRYPT_SHA256_ALGORITHM);
    return handle;
}

// Whole bytes after the first count 8 bits each, and the first adds only its used bits: 01 00 01
// gives 16 + 1 = 17. Leading zero bytes must be gone already, since 00 01 would count as 8 bits
// instead of 1.
std::size_t bitLength(std::string_view number) {
    if (number.empty()) return 0;
    std::size_t bits = 8 * (number.size() - 1);
    for (auto top = static_cast<unsigned char>(number.front()); top != 0; top >>= 1) ++bits;
    return bits;
}

}  // namespace

base::Error cng::bcryptError(const std::string& what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return base::Error(what + " (status " + code + ")");
}

BCRYPT_ALG_HANDLE cng::rsaProvider() {
    static const BCRYPT_ALG_HANDLE handle = openProvider(BCRYPT_RSA_ALGORITHM);
    return handle;
}

// `value` right-aligned in a field of `width` bytes, as the blobs want their numbers.
void cng::appendPadded(std::string& blob, std::string_view value, std::size_t width) {
    // value must not be longer than width, because the unsigned subtraction would wrap to a huge
    // count. The bytes 01 02 in a field of 4 become 00 00 01 02.
    blob.append(width - value.size(), '\0');
    blob.append(value);
}

BCRYPT_RSAKEY_BLOB cng::blobHeader(ULONG magic, std::string_view modulus, std::size_t prime1,
                                   std::size_t prime2) {
    // The sizes must match the numbers the caller appends behind the header, because the import
    // finds each one only by adding up the sizes before it. A public key has no primes in its blob
    // and passes 0 for both.
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = magic;
    header.BitLength = ulongSize(bitLength(modulus));
    header.cbPublicExp = ulongSize(publicExponent.size());
    header.cbModulus = ulongSize(modulus.size());
    header.cbPrime1 = ulongSize(prime1);
    header.cbPrime2 = ulongSize(prime2);
    return header;
}

std::string cng::headerBytes(const BCRYPT_RSAKEY_BLOB& header) {
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

BCRYPT_PKCS1_PADDING_INFO cng::sha256Padding() {
    BCRYPT_PKCS1_PADDING_INFO padding{};
    // Points at a string constant, so the struct can be returned by value with nothing to keep
    // alive.
    padding.pszAlgId = BCRYPT_SHA256_ALGORITHM;
    return padding;
}

// ---- SHA-256 ----

namespace {

struct BCryptHash {
    using Value = BCRYPT_HASH_HANDLE;
    static BCRYPT_HASH_HANDLE none() { return nullptr; }
    static bool valid(BCRYPT_HASH_HANDLE handle) { return handle != nullptr; }
    static void close(BCRYPT_HASH_HANDLE handle) { BCryptDestroyHash(handle); }
};

}  // namespace

struct Sha256::State {
    win32::Owned<BCryptHash> hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // BCrypt keeps the hash object itself when given no buffer (Windows 7 and later).
    const NTSTATUS status = BCryptCreateHash(sha256Provider(), state_->hash.out(), nullptr, 0, nullptr, 0, 0);
    // Lack of memory is something a caller can handle, so it is thrown; other failures end the
    // process.
    if (status == static_cast<NTSTATUS>(0xC0000017L)) throw std::bad_alloc();  // STATUS_NO_MEMORY
    if (!succeeded(status)) fatal("BCryptCreateHash failed", status);
}

// These members are defined below State because destroying the unique_ptr needs the complete type.
// A moved-from object has no state left and must be assigned to before update or finish is called
// on it again.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    // BCryptHashData takes a ULONG count: feed larger pieces in parts.
    const auto* bytes = static_cast<const unsigned char*>(data);
    constexpr std::size_t largest = 1u << 30;
    // An empty input makes no call at all. For 2.5 GiB the pieces are 1 GiB, 1 GiB and 0.5 GiB,
    // and the digest is the same as for one call.
    while (size != 0) {
        const std::size_t piece = size < largest ? size : largest;
        const NTSTATUS status =
            BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(bytes), ulongSize(piece), 0);
        if (!succeeded(status)) fatal("BCryptHashData failed", status);
        bytes += piece;
        size -= piece;
    }
}

Digest Sha256::finish() {
    Digest digest{};
    // The hash was created without the reusable flag, so this ends it: call finish once, with no
    // update after it.
    const NTSTATUS status = BCryptFinishHash(state_->hash.get(), digest.data(), ulongSize(digest.size()), 0);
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
    // The public blob is header, exponent, modulus, without padding. The exponent is the fixed 01
    // 00 01, so only signatures of keys with that exponent can verify.
    std::string blob = headerBytes(blobHeader(BCRYPT_RSAPUBLIC_MAGIC, modulus, 0, 0));
    blob.append(publicExponent);
    blob.append(modulus);
    KeyHandle key;
    NTSTATUS status = BCryptImportKeyPair(rsaProvider(), nullptr, BCRYPT_RSAPUBLIC_BLOB, key.out(),
                                          bytesOf(blob), ulongSize(blob.size()), 0);
    if (!succeeded(status)) return base::fail(bcryptError("cannot import the public key", status));
    // The digest is passed as it is and not hashed again; the padding info names the hash that the
    // PKCS#1 encoding inside the signature has to declare.
    BCRYPT_PKCS1_PADDING_INFO padding = sha256Padding();
    status = BCryptVerifySignature(key.get(), &padding, const_cast<PUCHAR>(digest.data()),
                                   ulongSize(digest.size()), bytesOf(signature), ulongSize(signature.size()),
                                   BCRYPT_PAD_PKCS1);
    // A wrong signature and a call that could not be carried out both end here; the status in the
    // text tells them apart.
    if (!succeeded(status)) return base::fail(bcryptError("signature does not verify", status));
    return {};
}

}  // namespace platform::crypto
