#pragma once
// The bounds of a release record: the launcher's verify enforces them, and the publisher tool
// checks a game folder against the same values before it signs anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace update::limits {

inline constexpr std::size_t signatureLineBytes = 1024;
inline constexpr std::size_t envelopeBytes = 8'388'608;  // 8 MiB
inline constexpr std::size_t entries = 20'000;
inline constexpr std::int64_t fileBytes = std::int64_t{100} << 30;   // 100 GiB
inline constexpr std::int64_t totalBytes = std::int64_t{512} << 30;  // 512 GiB
inline constexpr std::size_t pathBytes = 208;
// The nine bytes that no path holds.
inline constexpr std::string_view forbiddenPathBytes{"\\:*?\"<>|\0", 9};

}  // namespace update::limits
