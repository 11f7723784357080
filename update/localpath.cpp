/*
 * Splits paths at either slash and applies Windows naming rules to the components. isLocal rejects
 * rooted paths and colons first, then asks isReservedName about the components, and only when a
 * dot component is present calls cleanPath to see whether the path climbs out of its folder.
 * isReservedName narrows a component to its stem, compares that with a table, and leaves the
 * decision to the platform when something follows a matching stem. nameEdge stands apart and looks
 * only at the two ends of a component.
 */
#include "update/localpath.h"

#include <vector>

#include "base/unicode.h"
#include "platform/device.h"
#include "update/release.h"

namespace update {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The names that Windows reserves for devices, in small ASCII letters; the superscript digits
// are UTF-8.
bool isDeviceStem(std::string_view stem) {
    static constexpr std::string_view names[] = {
        "con",         "prn",         "aux",         "nul",         "conin$",      "conout$",
        "com1",        "com2",        "com3",        "com4",        "com5",        "com6",
        "com7",        "com8",        "com9",        "lpt1",        "lpt2",        "lpt3",
        "lpt4",        "lpt5",        "lpt6",        "lpt7",        "lpt8",        "lpt9",
        "com\xc2\xb9", "com\xc2\xb2", "com\xc2\xb3", "lpt\xc2\xb9", "lpt\xc2\xb2", "lpt\xc2\xb3",
    };
    constexpr std::size_t longest = 7;
    if (stem.size() < 3 || stem.size() > longest) return false;
    char buffer[longest];
    for (std::size_t i = 0; i < stem.size(); ++i) buffer[i] = base::asciiLower(stem[i]);
    std::string_view lower(buffer, stem.size());
    for (std::string_view name : names) {
        if (lower == name) return true;
    }
    return false;
}

// The end of a component's part before its first '.' or ':', or npos as soon as that part,
// trailing spaces removed, is too long for a device name: every path component passes here.
std::size_t stemEnd(std::string_view component) {
    constexpr std::size_t longest = 7;
    std::size_t end = 0;
    while (end < component.size() && component[end] != '.' && component[end] != ':') {
        // A space past the limit is let through because trailing spaces do not count: con followed
        // by ten spaces still yields an end, while gamedata.bin gives npos at its eighth
        // character.
        if (end >= longest && component[end] != ' ') return std::string_view::npos;
        ++end;
    }
    return end;
}

bool hasDotComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") return true;
        start = end + 1;
    }
    return false;
}

char32_t firstCharacter(std::string_view text) { return base::decodeUtf8(text, 0).codePoint; }

// The last character; a text that does not end in a whole sequence ends in U+FFFD.
char32_t lastCharacter(std::string_view text) {
    // The text must not be empty, or the subtraction wraps. The loop steps back over at most three
    // continuation bytes to a possible lead byte: for C3 A9 it starts at A9, moves to C3 and
    // decodes two bytes, which end the text exactly.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    base::Decoded d = base::decodeUtf8(text, start);
    return start + d.length == text.size() ? d.codePoint : base::replacementCharacter;
}

}  // namespace

NameEdge nameEdge(std::string_view component) {
    if (base::isWhiteSpace(firstCharacter(component)) || base::isWhiteSpace(lastCharacter(component))) {
        return NameEdge::whiteSpace;
    }
    return component.back() == '.' ? NameEdge::finalDot : NameEdge::holds;
}

std::string cleanPath(std::string_view path) {
    bool rooted = !path.empty() && isSeparator(path.front());
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == ".") {
            // nothing to keep
        } else if (component == "..") {
            // a/../../b keeps a, drops it at the first .., keeps the second .. and ends as ../b.
            // The rooted /../b has nothing to drop and ends as /b.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(component);
            }
        } else {
            kept.push_back(component);
        }
        start = end + 1;
    }
    if (kept.empty() && !rooted) return std::string(".");
    std::string out;
    if (rooted) out += '/';
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return out;
}

bool isReservedName(std::string_view component) {
    std::size_t end = stemEnd(component);
    if (end == std::string_view::npos) return false;
    std::string_view stem = component.substr(0, end);
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (!isDeviceStem(stem)) return false;
    // A bare name such as NUL is decided by the table alone. With something after the stem, as in
    // nul.txt, the platform decides.
    if (stem.size() == component.size()) return true;
    return platform::device::isDeviceName(component);
}

bool isLocal(std::string_view path) {
    if (path.empty() || isSeparator(path.front())) return false;
    if (path.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        // Checked on the path as written, before any cleaning, so con/../x is refused although it
        // cleans to x.
        if (isReservedName(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    if (hasDotComponent(path)) {
        std::string cleaned = cleanPath(path);
        if (cleaned == ".." || cleaned.starts_with("../")) return false;
    }
    return true;
}

}  // namespace update
