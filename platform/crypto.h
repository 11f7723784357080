#pragma once
// SHA-256 and RSA (PKCS#1 v1.5 with SHA-256): BCrypt on Windows, OpenSSL libcrypto on Linux.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(const void* data, std::size_t size);
    // The digest of everything given so far; the object is not used afterwards.
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Digest sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal characters.
std::string digestText(const Digest& digest);

// An RSA public key with public exponent 65537: the modulus as unsigned big-endian bytes.
struct PublicKey {
    std::string modulus;
};

// RSASSA-PKCS1-v1_5 verification of `signature` over a SHA-256 `digest`. A signature whose
// length differs from the modulus length fails before the platform is called.
base::Status verifyPkcs1Sha256(const PublicKey& key, const Digest& digest, std::string_view signature);

// The publisher side, and tests: key generation, PKCS#8 PEM, signing.
class PrivateKey {
public:
    PrivateKey();
    ~PrivateKey();
    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;

    // A new key pair of `bits` bits with public exponent 65537.
    static base::Result<PrivateKey> generate(int bits = 3072);
    // Reads a PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
    static base::Result<PrivateKey> fromPem(std::string_view pem);

    std::string pem() const;
    PublicKey publicKey() const;
    // The public half as the XML key document:
    // <RSAKeyValue><Modulus>...</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>
    std::string keyDocument() const;
    // RSASSA-PKCS1-v1_5 signature with SHA-256 over `message`.
    base::Result<std::string> sign(std::string_view message) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace platform::crypto
