#pragma once
// One start's update, from the data folder to the game's path: the same road for the launcher,
// `vk-release install` and the engine's test driver, so that none of them can drift from it.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/crypto.h"
#include "update/installer.h"

namespace update {

// The data folder of a launcher at `executable`: "VorKalimetData" beside it.
std::string dataFolderBeside(const std::string& executable);

// Makes the data folder `root` with its parents when missing. Anything there that is not a plain
// folder, a link or junction to a folder included, is "invalid installation directory".
base::Status prepareDataFolder(const std::string& root);

// Gives the publisher key; the launcher's own stops the process on a malformed built-in document,
// which it must do only once the session lock is held.
using KeySource = std::function<platform::crypto::PublicKey()>;

// The data folder made and checked, the session lock taken, the HTTP client made, the key taken
// from `key`, the update context made for the server `baseURL` with `report` and at most
// `inFlight` files placed at once, and `run`: the path of the game executable to start.
base::Result<std::string> start(const std::string& root, std::string_view baseURL, const KeySource& key,
                                Report report, unsigned inFlight = defaultInFlight);

}  // namespace update
