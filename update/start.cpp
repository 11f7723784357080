#include "update/start.h"

#include <utility>

#include "platform/fs.h"
#include "platform/http.h"
#include "update/session.h"

namespace update {

namespace fs = platform::fs;

std::string dataFolderBeside(const std::string& executable) {
    return fs::join(fs::parent(executable), "VorKalimetData");
}

base::Status prepareDataFolder(const std::string& root) {
    if (base::Status created = fs::createFolders(root); !created) return created;
    // createFolders accepts a link to a folder; writing through one could land anywhere.
    const base::Result<fs::Info> info = fs::linkStatus(root);
    if (!info || info->kind != fs::Kind::folder) return base::fail("invalid installation directory");
    return {};
}

base::Result<std::string> start(const std::string& root, std::string_view baseURL, const KeySource& key,
                                Report report, unsigned inFlight) {
    if (base::Status prepared = prepareDataFolder(root); !prepared) return base::fail(prepared.error());
    if (base::Status locked = holdSessionLock(root); !locked) return base::fail(locked.error());
    // The client's own limit is the 45 minutes per request that the update is built for.
    platform::http::Client client;
    const installer context{
        .root = root,
        .baseURL = std::string(baseURL),
        .key = key(),
        .client = std::move(client),
        .report = std::move(report),
        .inFlight = inFlight,
    };
    return context.run();
}

}  // namespace update
