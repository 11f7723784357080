// vk-release verify --key <key document> <record file>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "platform/fs.h"
#include "tools/vk-release/commands.h"
#include "tools/vk-release/keyfiles.h"
#include "update/release.h"

namespace vkrelease {

namespace {

// The usage printed for bad arguments is that of the table's first entry, so its position matters
// here.
const Command& self() { return commands[0]; }

struct Arguments {
    std::string keyDocument;
    std::string record;
};

// Accepts --key with its value and one record path, in either order. A repeated --key, one without
// a value, a second path or another argument starting with a dash gives nullopt.
std::optional<Arguments> parse(std::span<const std::string> arguments) {
    std::optional<std::string> key;
    std::optional<std::string> record;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--key") {
            if (key || i + 1 == arguments.size()) return std::nullopt;
            // The value is taken as it stands, even if it starts with a dash.
            key = arguments[++i];
        } else if (arguments[i].starts_with("-") || record) {
            return std::nullopt;
        } else {
            record = arguments[i];
        }
    }
    if (!key || !record) return std::nullopt;
    return Arguments{*key, *record};
}

int failed(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return exitFailed;
}

}  // namespace

// Bad arguments return exitUsage; an unreadable key or record, or a refusal by update::verify,
// returns exitFailed. The summary goes to standard output only after verification succeeds.
int verifyCommand(std::span<const std::string> arguments) {
    std::optional<Arguments> args = parse(arguments);
    if (!args) {
        printUsage(stderr, &self());
        return exitUsage;
    }
    auto key = readKeyDocument(args->keyDocument);
    if (!key) return failed("vk-release verify: " + key.error().message());
    auto envelope = platform::fs::readFile(args->record);
    if (!envelope) return failed("vk-release verify: " + envelope.error().message());

    auto verified = update::verify(*envelope, *key);
    // The last line of standard error is verify's own text, so that scripts can compare it.
    if (!verified) return failed(verified.error().message());

    // Adds up the sizes that the record states; the listed files are not opened here.
    std::int64_t total = 0;
    for (const update::entry& e : verified->Files) total += e.Size;
    std::printf("%s build %" PRId64 ": %" PRId64 " files, %" PRId64 " bytes\n", verified->Product.c_str(),
                verified->Build, static_cast<std::int64_t>(verified->Files.size()), total);
    return exitOk;
}

}  // namespace vkrelease
