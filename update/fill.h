#pragma once
// The fill of an update attempt: every file of the release put in the target slot, by a copy from
// the active slot or a download, several at once.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "update/installer.h"
#include "update/release.h"

namespace update {

// Places every entry of `files` in `targetFolder`: kept when it already matches there, copied
// from `activeFolder` (none on a first install) when its Path is in `reusable`, else downloaded.
// Up to `self.inFlight` entries are placed at once (`self.inFlightStreams` once the client
// multiplexes); the outcome is the one of the entries placed
// one after the other in release order: the first failing entry's error is returned, and the
// entries after it are stopped. An object at several paths is downloaded once, for the first of
// them, and copied to the others.
base::Status fill(const installer& self, const std::vector<entry>& files, const std::string& targetFolder,
                  const std::string* activeFolder, const std::unordered_set<std::string>& reusable,
                  std::int64_t total);

}  // namespace update
