#pragma once
// Lexical path syntax of both platforms, shared by the two file-system back ends (which pick their
// own style) and testable on either target. Nothing here touches the disk.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::path {

enum class Style {
    posix,    // '/' only
    windows,  // '\\' and '/' read as separators, '\\' written; drive letters, UNC and \\?\ volumes
};

bool isSeparator(Style style, char c);

// The volume part at the start of a Windows path: "C:", "\\server\share", "\\?\C:",
// "\\?\UNC\server\share", "\\.\device"; empty for POSIX.
std::string_view volumeName(Style style, std::string_view path);

// True for a path that names the same item from any current folder: "/x" on POSIX; on
// Windows "C:\x" and UNC or device paths, but neither "\x" nor "C:x".
bool isAbsolute(Style style, std::string_view path);

// The shortest lexically equal path: repeated separators folded, "." removed, ".." resolved
// against the element before it (and dropped above a root), written with the style's separator.
// An empty result is ".".
std::string clean(Style style, std::string_view path);
// `a` and `b` joined by one separator and cleaned; empty elements are skipped.
std::string join(Style style, std::string_view a, std::string_view b);
// `target` relative to `base`, so that join(base, result) cleans to clean(target). Fails when
// one is rooted and the other not, when the volumes differ, or when `base` keeps a ".." that
// `target` does not share. Windows compares names without regard to case.
base::Result<std::string> relative(Style style, std::string_view base, std::string_view target);
// The last element, trailing separators ignored: "." for an empty path, a separator for a root.
std::string baseName(Style style, std::string_view path);
// All but the last element, cleaned: "." when there is none.
std::string parent(Style style, std::string_view path);

// The folder that holds the last element of `path`, as written (no cleaning, so that ".." keeps
// its meaning on POSIX): "a/b/.." for "a/b/../c/"; empty when there is none. For making a path's
// missing parents one by one.
std::string_view writtenParent(Style style, std::string_view path);

// The form of a Windows path that the wide-character file functions accept beyond MAX_PATH:
// an absolute path of `longPathThreshold` bytes or more is cleaned (the \\?\ form turns off the
// system's own removal of "." and "..", and accepts only '\\') and prefixed with \\?\ or, for
// UNC, \\?\UNC\. Shorter, relative and device paths are returned unchanged.
inline constexpr std::size_t longPathThreshold = 240;
std::string extendedLength(std::string_view path);

// The name of a temporary from `pattern`, whose last '*' is replaced by the decimal `number`
// (appended when there is no '*').
std::string temporaryName(std::string_view pattern, std::uint32_t number);
// A random number for temporary names; unpredictable across processes and calls.
std::uint32_t randomNumber();

}  // namespace platform::path
