// Fuzzes the local-path test (isLocal), the gate for every release path and for every file found
// in a slot. Besides running clean under the sanitizers, every input is checked against
// properties read from the rules, with a cleaner and a device table of this file's own:
// - a local path is not empty, not rooted at '/' or '\', and holds no ':';
// - a local path joined to a folder stays inside it: walking its components with both '/' and
//   '\' as separators never steps above the folder;
// - no component of a local path is a reserved device name on its own (CON, aux, COM1, LPT¹,
//   CONIN$, ... in any ASCII letter case);
// - '/' and '\' are the same separator: swapping one for the other never changes the answer;
// - an input "first\nsecond" also checks that two local paths without "." or ".." components
//   joined by '/' give a local path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/release.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view path) {
    std::fprintf(stderr, "fuzz_local_path: %s: \"", what);
    for (unsigned char c : path) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\"\n");
    std::abort();
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

template <class Visit>
void forEachComponent(std::string_view path, Visit visit) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        visit(path.substr(start, end - start));
        if (end == path.size()) return;
        start = end + 1;
    }
}

// True when some prefix of the components climbs above the folder that the path is joined to.
bool climbsOut(std::string_view path) {
    long depth = 0;
    bool out = false;
    forEachComponent(path, [&](std::string_view c) {
        if (c == "..") {
            if (--depth < 0) out = true;
        } else if (!c.empty() && c != ".") {
            ++depth;
        }
    });
    return out;
}

bool hasDotComponent(std::string_view path) {
    bool dot = false;
    forEachComponent(path, [&](std::string_view c) { dot = dot || c == "." || c == ".."; });
    return dot;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isDeviceOnItsOwn(std::string_view component) {
    static const char* const names[] = {
        "con",         "prn",         "aux",         "nul",         "conin$",      "conout$",
        "com1",        "com2",        "com3",        "com4",        "com5",        "com6",
        "com7",        "com8",        "com9",        "lpt1",        "lpt2",        "lpt3",
        "lpt4",        "lpt5",        "lpt6",        "lpt7",        "lpt8",        "lpt9",
        "com\xc2\xb9", "com\xc2\xb2", "com\xc2\xb3", "lpt\xc2\xb9", "lpt\xc2\xb2", "lpt\xc2\xb3"};
    if (component.size() < 3 || component.size() > 7) return false;  // the names' lengths
    const std::string lower = lowerAscii(component);
    for (const char* name : names) {
        if (lower == name) return true;
    }
    return false;
}

std::string swapped(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        } else if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

void checkOne(std::string_view path) {
    const bool local = update::isLocal(path);
    if (update::isLocal(swapped(path)) != local) broken("'/' and '\\' are not the same separator", path);
    if (!local) return;
    if (path.empty() || isSeparator(path.front()) || path.find(':') != std::string_view::npos) {
        broken("local, but empty, rooted or with a colon", path);
    }
    if (climbsOut(path)) broken("local, but it leads out of its folder", path);
    forEachComponent(path, [&](std::string_view c) {
        if (isDeviceOnItsOwn(c)) broken("local, but a component is a device name", path);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkOne(input);
    if (std::size_t lineFeed = input.find('\n'); lineFeed != std::string_view::npos) {
        const std::string_view first = input.substr(0, lineFeed);
        const std::string_view second = input.substr(lineFeed + 1);
        checkOne(first);
        checkOne(second);
        if (update::isLocal(first) && update::isLocal(second) && !hasDotComponent(first) &&
            !hasDotComponent(second)) {
            const std::string joined = std::string(first) + "/" + std::string(second);
            if (!update::isLocal(joined)) broken("two local paths joined are not local", joined);
        }
    }
    return 0;
}
