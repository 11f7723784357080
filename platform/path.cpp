#include "platform/path.h"

#include <chrono>
#include <random>
#include <vector>

#include "base/unicode.h"

namespace platform::path {

namespace {

char separatorOf(Style style) { return style == Style::windows ? '\\' : '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `path` starts with `prefix` (separators in `prefix` written as '\\', letters without regard to
// case) followed by a separator or the end.
bool hasPrefixFold(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i] == '\\') {
            if (!isSeparator(Style::windows, path[i])) return false;
        } else if (base::asciiLower(path[i]) != base::asciiLower(prefix[i])) {
            return false;
        }
    }
    return path.size() == prefix.size() || isSeparator(Style::windows, path[prefix.size()]);
}

// The length of "server\share" starting at `start`, up to the separator after the share.
std::size_t uncLength(std::string_view path, std::size_t start) {
    int count = 0;
    for (std::size_t i = start; i < path.size(); ++i) {
        if (isSeparator(Style::windows, path[i]) && ++count == 2) return i;
    }
    return path.size();
}

std::size_t windowsVolumeLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) return 2;
    if (path.empty() || !isSeparator(Style::windows, path[0])) return 0;
    if (hasPrefixFold(path, "\\\\.\\UNC") || hasPrefixFold(path, "\\\\?\\UNC")) return uncLength(path, 8);
    if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
        // A device path: the volume runs to the end of the element after the prefix.
        if (path.size() <= 4) return path.size();
        std::size_t i = 4;
        while (i < path.size() && !isSeparator(Style::windows, path[i])) ++i;
        return i;
    }
    if (path.size() >= 2 && isSeparator(Style::windows, path[1])) return uncLength(path, 2);
    return 0;
}

std::string withSeparators(Style style, std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (isSeparator(style, c)) c = separatorOf(style);
    }
    return out;
}

std::vector<std::string_view> elementsOf(Style style, std::string_view path) {
    std::vector<std::string_view> elements;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && isSeparator(style, path[i])) ++i;
        std::size_t start = i;
        while (i < path.size() && !isSeparator(style, path[i])) ++i;
        if (i > start) elements.push_back(path.substr(start, i - start));
    }
    return elements;
}

// Element names as the platform compares them: Windows ignores case.
bool sameName(Style style, std::string_view a, std::string_view b) {
    if (style == Style::posix) return a == b;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        base::Decoded x = base::decodeUtf8(a, i);
        base::Decoded y = base::decodeUtf8(b, j);
        if (x.valid != y.valid) return false;
        if (x.valid ? base::simpleFold(x.codePoint) != base::simpleFold(y.codePoint) : a[i] != b[j])
            return false;
        i += x.length;
        j += y.length;
    }
    return i == a.size() && j == b.size();
}

std::string joinElements(Style style, const std::vector<std::string_view>& elements) {
    std::string out;
    for (std::string_view e : elements) {
        if (!out.empty()) out += separatorOf(style);
        out += e;
    }
    return out;
}

// Windows drops a single period at the end of a name, and every trailing period and space of
// the last name; the \\?\ form keeps them, so the widening does the same itself.
std::string trimLikeWindows(std::string_view name, bool last) {
    std::string out(name);
    bool allDots = out.find_first_not_of('.') == std::string::npos;
    if (allDots) return out;
    if (last) {
        std::size_t end = out.find_last_not_of(". ");
        if (end != std::string::npos) out.resize(end + 1);
    } else if (out.size() >= 2 && out.back() == '.' && out[out.size() - 2] != '.') {
        out.pop_back();
    }
    return out;
}

}  // namespace

bool isSeparator(Style style, char c) { return c == '/' || (style == Style::windows && c == '\\'); }

std::string_view volumeName(Style style, std::string_view path) {
    if (style == Style::posix) return {};
    return path.substr(0, windowsVolumeLength(path));
}

bool isAbsolute(Style style, std::string_view path) {
    if (style == Style::posix) return !path.empty() && path[0] == '/';
    std::size_t volume = windowsVolumeLength(path);
    if (volume == 0) return false;
    if (isSeparator(style, path[0]) && path.size() >= 2 && isSeparator(style, path[1])) return true;
    return path.size() > volume && isSeparator(style, path[volume]);
}

std::string clean(Style style, std::string_view path) {
    std::string_view volume = volumeName(style, path);
    std::string_view rest = path.substr(volume.size());
    std::string out = withSeparators(style, volume);
    if (rest.empty()) {
        // "\\server\share" and device volumes stand alone; "C:" means the drive's current folder.
        return volume.size() > 2 ? out : out + ".";
    }
    bool rooted = isSeparator(style, rest[0]);
    std::vector<std::string_view> kept;
    for (std::string_view e : elementsOf(style, rest)) {
        if (e == ".") continue;
        if (e == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(e);
            }
            continue;
        }
        kept.push_back(e);
    }
    std::string body = joinElements(style, kept);
    if (rooted) body.insert(body.begin(), separatorOf(style));
    if (body.empty()) return out + ".";
    // Removing elements must not make a volume appear: "a\..\c:" stays relative as ".\c:".
    if (volume.empty() && !volumeName(style, body).empty()) body.insert(0, rooted ? "\\." : ".\\");
    return out + body;
}

std::string join(Style style, std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : clean(style, b);
    if (b.empty()) return clean(style, a);
    std::string joined(a);
    if (style == Style::windows && isSeparator(style, a.back())) {
        // A leading separator of `b` must not turn "\" + "\x" into a UNC path.
        while (!b.empty() && isSeparator(style, b.front())) b.remove_prefix(1);
        if (a.size() == 1 && b.starts_with("??") && (b.size() == 2 || isSeparator(style, b[2])))
            joined += ".\\";
    } else if (style == Style::windows && a.back() == ':') {
        // "C:" + "x" stays relative to the drive's current folder.
    } else {
        joined += separatorOf(style);
    }
    joined += b;
    return clean(style, joined);
}

base::Result<std::string> relative(Style style, std::string_view basePath, std::string_view targetPath) {
    const std::string baseVolume = withSeparators(style, volumeName(style, basePath));
    const std::string targetVolume = withSeparators(style, volumeName(style, targetPath));
    std::string base = clean(style, basePath);
    std::string target = clean(style, targetPath);
    if (sameName(style, base, target)) return ".";
    auto refuse = [&] {
        return base::fail("cannot make " + std::string(targetPath) + " relative to " + std::string(basePath));
    };
    base.erase(0, baseVolume.size());
    target.erase(0, targetVolume.size());
    if (base == ".") base.clear();
    if (target == ".") target.clear();
    if (base.empty() && baseVolume.size() > 2) base = std::string(1, separatorOf(style));
    bool baseRooted = !base.empty() && base[0] == separatorOf(style);
    bool targetRooted = !target.empty() && target[0] == separatorOf(style);
    if (baseRooted != targetRooted || !sameName(style, baseVolume, targetVolume)) return refuse();

    std::vector<std::string_view> from = elementsOf(style, base);
    std::vector<std::string_view> to = elementsOf(style, target);
    std::size_t common = 0;
    while (common < from.size() && common < to.size() && sameName(style, from[common], to[common])) ++common;
    std::vector<std::string_view> steps;
    for (std::size_t i = common; i < from.size(); ++i) {
        // A ".." left in the base names a folder whose name the target cannot know.
        if (from[i] == "..") return refuse();
        steps.push_back("..");
    }
    for (std::size_t i = common; i < to.size(); ++i) steps.push_back(to[i]);
    std::string out = joinElements(style, steps);
    return out.empty() ? std::string(".") : out;
}

std::string baseName(Style style, std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && isSeparator(style, path.back())) path.remove_suffix(1);
    path.remove_prefix(volumeName(style, path).size());
    std::size_t i = path.size();
    while (i > 0 && !isSeparator(style, path[i - 1])) --i;
    path.remove_prefix(i);
    if (path.empty()) return std::string(1, separatorOf(style));
    return std::string(path);
}

std::string parent(Style style, std::string_view path) {
    std::string_view volume = volumeName(style, path);
    std::size_t i = path.size();
    while (i > volume.size() && !isSeparator(style, path[i - 1])) --i;
    std::string folder = clean(style, path.substr(volume.size(), i - volume.size()));
    std::string out = withSeparators(style, volume);
    if (folder == "." && volume.size() > 2) return out;
    return out + folder;
}

std::string extendedLength(std::string_view path) {
    if (path.size() < longPathThreshold) return std::string(path);
    std::string_view volume = volumeName(Style::windows, path);
    bool unc =
        volume.size() > 2 && isSeparator(Style::windows, path[0]) && isSeparator(Style::windows, path[1]);
    bool device = volume.size() > 2 && (path[1] == '?' || path[2] == '?' || path[2] == '.');
    if (device || !isAbsolute(Style::windows, path)) return std::string(path);

    std::string cleaned = clean(Style::windows, path);
    std::string_view cleanedVolume = volumeName(Style::windows, cleaned);
    std::vector<std::string_view> names =
        elementsOf(Style::windows, std::string_view(cleaned).substr(cleanedVolume.size()));
    std::string out =
        unc ? "\\\\?\\UNC\\" + std::string(cleanedVolume.substr(2)) : "\\\\?\\" + std::string(cleanedVolume);
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += '\\';
        out += trimLikeWindows(names[i], i + 1 == names.size());
    }
    if (names.empty()) out += '\\';
    return out;
}

std::string_view writtenParent(Style style, std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && isSeparator(style, path[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !isSeparator(style, path[start - 1])) --start;
    std::size_t cut = start;
    while (cut > 0 && isSeparator(style, path[cut - 1])) --cut;
    if (cut == 0) return {};
    std::string_view up = path.substr(0, cut);
    // The root of "C:\a" is "C:\", not "C:", which is the drive's current folder.
    if (start > cut && volumeName(style, up).size() == up.size()) up = path.substr(0, cut + 1);
    return up;
}

std::string temporaryName(std::string_view pattern, std::uint32_t number) {
    std::string digits = std::to_string(number);
    std::size_t star = pattern.rfind('*');
    if (star == std::string_view::npos) return std::string(pattern) + digits;
    return std::string(pattern.substr(0, star)) + digits + std::string(pattern.substr(star + 1));
}

std::uint32_t randomNumber() {
    // The device alone may be predictable on some runtimes; the clock and this thread's own
    // address separate processes that start together.
    thread_local std::mt19937 engine = [] {
        thread_local int anchor = 0;
        std::random_device device;
        std::seed_seq seed{
            device(), device(),
            static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count()),
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&anchor) >> 4)};
        return std::mt19937(seed);
    }();
    return engine();
}

}  // namespace platform::path
