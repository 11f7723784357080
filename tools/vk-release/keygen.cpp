// vk-release keygen --out <folder>: a new publisher key pair. The public half is the key document
// that a launcher build takes as VK_PUBLISHER_KEY; the private half signs releases and stays with
// the publisher.
#include <cstdio>
#include <optional>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "tools/vk-release/commands.h"
#include "tools/vk-release/options.h"
#include "tools/vk-release/output.h"

namespace vkrelease {

namespace {

constexpr std::string_view name = "keygen";
constexpr int keyBits = 3072;
constexpr std::string_view publicName = "publisher-key.xml";
constexpr std::string_view privateName = "publisher-private.pem";

// Either file already there: a second key would orphan every release signed with the first.
std::optional<std::string> existing(const std::string& publicPath, const std::string& privatePath) {
    for (const std::string& path : {publicPath, privatePath}) {
        auto info = platform::fs::linkStatus(path);
        if (info || !base::isNotFound(info.error())) return path;
    }
    return std::nullopt;
}

}  // namespace

int keygenCommand(std::span<const std::string> arguments) {
    auto options = parseOptions(arguments, {.required = {"--out"}});
    if (!options) return usageError(name, options.error());
    const std::string& folder = options->value("--out");
    const std::string publicPath = platform::fs::join(folder, publicName);
    const std::string privatePath = platform::fs::join(folder, privateName);

    if (auto found = existing(publicPath, privatePath)) {
        return failure(name, *found + " exists; keygen never overwrites a key (choose another --out folder)");
    }
    if (auto made = platform::fs::createFolders(folder); !made) return failure(name, made.error().message());
    auto key = platform::crypto::PrivateKey::generate(keyBits);
    if (!key) return failure(name, "cannot make a key pair: " + key.error().message());

    // The private half first: a public document without its private half would be a key nobody
    // can sign with.
    if (auto written = createNewFile(privatePath, key->pem(), Access::ownerOnly); !written) {
        return failure(name, written.error().message());
    }
    if (auto written = createNewFile(publicPath, key->keyDocument(), Access::everyone); !written) {
        return failure(name, written.error().message());
    }
    std::printf("%s\n%s\n", publicPath.c_str(), privatePath.c_str());
    std::fprintf(stderr,
                 "vk-release keygen: keep %s secret and backed up: without it no launcher built with %s "
                 "accepts a new release\n",
                 privatePath.c_str(), publicPath.c_str());
    return exitOk;
}

}  // namespace vkrelease
