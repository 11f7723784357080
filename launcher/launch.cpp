#include "launcher/launch.h"

#include <array>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "update/installer.h"

namespace launcher {
namespace {

namespace fs = platform::fs;
namespace process = platform::process;

constexpr std::array<std::string_view, 8> displayArguments = {
    "-screen-quality", "Medium", "-screen-width", "1280", "-screen-height", "800", "-screen-fullscreen", "1",
};

// Only a marker that certainly does not exist means a first start: any other failure to look
// (access denied, ...) must not reset the player's display settings on every start.
bool firstStart(const std::string& marker) {
    const base::Result<fs::Info> info = fs::status(marker);
    return !info && base::isNotFound(info.error());
}

}  // namespace

base::Result<process::Process> launch(const std::string& game, const std::string& root) {
    const std::string marker = update::paths::marker(root);
    const bool first = firstStart(marker);
    std::vector<std::string> arguments;
    if (first) arguments.assign(displayArguments.begin(), displayArguments.end());

    base::Result<process::Process> started = process::start(game, arguments, fs::parent(game));
    if (!started) return started;
    // A marker that cannot be written only means the settings are passed again next time.
    if (first) (void)update::store(marker, "1");
    return started;
}

}  // namespace launcher
