#pragma once
// What the two BCrypt halves share: the RSA provider, key handles, the layout of key blobs and the
// text of a failed status. The verification (crypto.cpp) is the launcher's; key generation and
// signing (platform/signing) are the publisher's.
// windows.h first: bcrypt.h builds on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win32/native.h"

namespace platform::crypto::cng {

inline constexpr std::string_view publicExponent("\x01\x00\x01", 3);

inline bool succeeded(NTSTATUS status) { return status >= 0; }

base::Error bcryptError(const std::string& what, NTSTATUS status);

BCRYPT_ALG_HANDLE rsaProvider();

struct BCryptKey {
    using Value = BCRYPT_KEY_HANDLE;
    static BCRYPT_KEY_HANDLE none() { return nullptr; }
    static bool valid(BCRYPT_KEY_HANDLE handle) { return handle != nullptr; }
    static void close(BCRYPT_KEY_HANDLE handle) { BCryptDestroyKey(handle); }
};
using KeyHandle = win32::Owned<BCryptKey>;

inline ULONG ulongSize(std::size_t size) { return static_cast<ULONG>(size); }

inline PUCHAR bytesOf(std::string& text) { return reinterpret_cast<PUCHAR>(text.data()); }
inline PUCHAR bytesOf(std::string_view text) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

// `value` right-aligned in a field of `width` bytes, as the blobs want their numbers.
void appendPadded(std::string& blob, std::string_view value, std::size_t width);

BCRYPT_RSAKEY_BLOB blobHeader(ULONG magic, std::string_view modulus, std::size_t prime1, std::size_t prime2);

std::string headerBytes(const BCRYPT_RSAKEY_BLOB& header);

BCRYPT_PKCS1_PADDING_INFO sha256Padding();

}  // namespace platform::crypto::cng
