#pragma once
// Releases for the end-to-end tests: signed with the development key, which is the key built into
// the launcher, and holding the test game as "Vor Kalimet.exe".
#include <cstdint>
#include <string>
#include <vector>

#include "tests/launcher/game/record.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"

namespace e2e {

// The bytes of the test game (tests/launcher/game).
inline std::string gameBytes() { return gametest::readAll(testsupport::hostPath(VK_TEST_GAME_EXE)); }

// Bytes that compress badly and repeat nowhere, so that a wrong offset shows.
inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A release of `files` as the publisher would put it out for this build's launcher; null
// (skip the test) when the build was given its own publisher key, whose private half is not here.
inline std::optional<testsupport::Published> devRelease(std::vector<testsupport::GameFile> files,
                                                        std::int64_t build = 1) {
    const platform::crypto::PrivateKey* key = testsupport::devKey();
    if (key == nullptr) return std::nullopt;
    const testsupport::BodyFields fields{.files = testsupport::entriesOf(files), .build = build};
    return testsupport::Published{std::move(files), testsupport::signedRelease(fields, *key),
                                  testsupport::releaseOf(fields)};
}

inline const std::vector<std::string> displayArguments = {
    "-screen-quality", "Medium", "-screen-width", "1280", "-screen-height", "800", "-screen-fullscreen", "1",
};

}  // namespace e2e
