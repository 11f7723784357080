// vk-release install --key <key document> --base-url <url> --data <folder>: the launcher's update,
// run headless into a data folder, so that a publisher can check a release on the server before
// players get it. It prints the game executable's path, and the build it installed on standard
// error; it never starts the game.
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "tools/vk-release/commands.h"
#include "tools/vk-release/keyfiles.h"
#include "tools/vk-release/options.h"
#include "tools/vk-release/terminal.h"
#include "update/installer.h"
#include "update/release.h"
#include "update/start.h"

namespace vkrelease {

namespace {

namespace fs = platform::fs;

constexpr std::string_view name = "install";

// The launcher's build accepts no other base address: https, or plain http to this machine.
bool acceptedBaseURL(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
        const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
        if (host != "127.0.0.1" && host != "localhost" && !rest.starts_with("[::1]")) return false;
    } else {
        return false;
    }
    const std::size_t slash = rest.find('/');
    return slash != 0 && slash != std::string_view::npos &&
           url.find_first_of("?#") == std::string_view::npos && url.ends_with("/windows/");
}

struct Installed {
    std::string game;
    std::int64_t build = 0;
};

// The launcher's start from its data folder on, without the window and the game; then the build
// of the slot that the pointer names, read back as the next start would read it.
base::Result<Installed> installFrom(const std::string& root, const std::string& baseURL,
                                    const platform::crypto::PublicKey& key, ProgressLine& progress) {
    auto game = update::start(
        root, baseURL, [&key] { return key; },
        [&progress](const std::string& text, std::int64_t done, std::int64_t total) {
            progress.show(text, done, total);
        });
    if (!game) return base::fail(game.error());
    auto active = update::readPointer(root);
    if (!active) return base::fail(active.error());
    update::LocalResult record = update::localRecord(root, key, active->value_or('a'));
    if (!record.verified)
        return base::fail(record.error.value_or(base::Error("no record in the active slot")));
    return Installed{*game, record.verified->Build};
}

}  // namespace

int installCommand(std::span<const std::string> arguments) {
    auto options = parseOptions(
        arguments, {.required = {"--key", "--base-url", "--data"}, .optional = {"--expect-build"}});
    if (!options) return usageError(name, options.error());
    std::optional<std::int64_t> expected;
    if (options->has("--expect-build")) {
        expected = positiveNumber(options->value("--expect-build"));
        if (!expected)
            return usageError(name, "--expect-build takes a whole number from 1 to 9223372036854775807");
    }
    const std::string& baseURL = options->value("--base-url");
    if (!acceptedBaseURL(baseURL)) {
        return usageError(name,
                          "--base-url must be an https address (or http to 127.0.0.1, localhost or [::1]) "
                          "whose path ends in /windows/");
    }
    auto key = readKeyDocument(options->value("--key"));
    if (!key) return failure(name, key.error().message());

    ProgressLine progress;
    base::Result<Installed> installed = installFrom(options->value("--data"), baseURL, *key, progress);
    progress.clear();
    // The launcher's own text, alone on the last line, as its error box would show it.
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().message().c_str());
        return exitFailed;
    }
    // A cache in front of the server may still hand out the record before the last publish: the
    // launcher would install that one without a word, so this is where a publisher catches it.
    if (expected && installed->build != *expected) {
        return failure(name, "installed build " + std::to_string(installed->build) +
                                 ", but --expect-build is " + std::to_string(*expected) + ": " + baseURL +
                                 "current.vk is not the expected record (a cache in front of the server may "
                                 "still serve an older one)");
    }
    // Standard output stays the game's path alone, for scripts.
    std::fprintf(stderr, "vk-release install: build %" PRId64 " installed\n", installed->build);
    std::printf("%s\n", installed->game.c_str());
    return exitOk;
}

}  // namespace vkrelease
