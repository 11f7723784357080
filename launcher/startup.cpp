#include "launcher/startup.h"

#include "base/settings.h"
#include "launcher/launch.h"
#include "launcher/progress.h"
#include "platform/fs.h"
#include "update/release.h"
#include "update/start.h"

namespace launcher {

base::Result<platform::process::Process> installBeside(const std::string& executable,
                                                       std::string_view baseURL) {
    const std::string root = update::dataFolderBeside(executable);
    base::Result<std::string> game = update::start(root, baseURL, update::publisher, progress);
    if (!game) return base::fail(game.error());
    progress("Starting game", 1, 1);
    return launch(*game, root);
}

base::Result<platform::process::Process> install() {
    const base::Result<std::string> executable = platform::fs::executablePath();
    if (!executable) return base::fail(executable.error());
    return installBeside(*executable, settings::baseURL);
}

}  // namespace launcher
