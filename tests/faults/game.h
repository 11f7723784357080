#pragma once
// The two builds of the game that the fault tests update between: build 1 is installed in slot a;
// build 2 keeps the executable, the common data and the empty file (copied from slot a), and
// changes the level and adds music (downloaded).
#include <cstddef>
#include <string>

#include "tests/support/installation.h"

namespace faults {

// Distinct bytes of a given size.
inline std::string bytes(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 31 + i / 7) % 89);
    return out;
}

inline const testsupport::GameFile exe{"Vor Kalimet.exe", "MZ the game" + bytes(2000, 'e')};
inline const testsupport::GameFile common{"data/common.pak", bytes(3000, 'c')};
inline const testsupport::GameFile empty{"empty.cfg", ""};
inline const testsupport::GameFile levelOne{"data/levels/first.pak", bytes(5000, '1')};
inline const testsupport::GameFile levelTwo{"data/levels/first.pak", bytes(5000, '2')};
inline const testsupport::GameFile theme{"music/theme.ogg", bytes(3000, 't')};

inline testsupport::Published buildOne() { return testsupport::publish({exe, common, levelOne, empty}, 1); }
inline testsupport::Published buildTwo() {
    return testsupport::publish({exe, common, levelTwo, theme, empty}, 2);
}

}  // namespace faults
