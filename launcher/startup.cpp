#include "launcher/startup.h"

#include <chrono>

#include "launcher/launch.h"
#include "launcher/progress.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "update/installer.h"
#include "update/release.h"

namespace launcher {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;

constexpr std::string_view dataFolderName = "VorKalimetData";

}  // namespace

base::Result<std::string> prepareDataFolder(const std::string& executable) {
    const std::string root = fs::join(fs::parent(executable), dataFolderName);
    if (base::Status created = fs::createFolders(root); !created) return base::fail(created.error());
    // createFolders accepts a link to a folder; writing through one could land anywhere.
    const base::Result<fs::Info> info = fs::linkStatus(root);
    if (!info || info->kind != fs::Kind::folder) return base::fail("invalid installation directory");
    return root;
}

base::Result<platform::process::Process> play(const std::string& root, std::string_view baseURL) {
    http::ClientOptions options;
    options.timeout = std::chrono::minutes(45);
    http::Client client(options);
    platform::crypto::PublicKey key = update::publisher();
    const update::installer context{
        .root = root,
        .baseURL = std::string(baseURL),
        .key = std::move(key),
        .client = std::move(client),
        .report = progress,
    };
    base::Result<std::string> game = context.run();
    if (!game) return base::fail(game.error());
    progress("Starting game", 1, 1);
    return launch(*game, root);
}

}  // namespace launcher
