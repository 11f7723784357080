// vk-release: the publisher's tool for release records.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tools/vk-release/commands.h"

namespace vkrelease {

void printUsage(std::FILE* out, const Command* command) {
    std::fprintf(out, "usage:\n");
    for (const Command& c : commands) {
        if (command != nullptr && command != &c) continue;
        std::fprintf(out, "  vk-release %.*s %.*s\n      %.*s\n%.*s", static_cast<int>(c.name.size()),
                     c.name.data(), static_cast<int>(c.usage.size()), c.usage.data(),
                     static_cast<int>(c.summary.size()), c.summary.data(), static_cast<int>(c.details.size()),
                     c.details.data());
    }
}

namespace {

bool asksForHelp(const std::string& argument) {
    return argument == "--help" || argument == "-h" || argument == "help";
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "vk-release: a command is missing\n");
        printUsage(stderr, nullptr);
        return exitUsage;
    }
    if (asksForHelp(args[0])) {
        printUsage(stdout, nullptr);
        return exitOk;
    }
    for (const Command& c : commands) {
        if (args[0] != c.name) continue;
        // "vk-release publish --help", wherever among the command's arguments it stands.
        const std::span<const std::string> rest = std::span<const std::string>(args).subspan(1);
        if (!rest.empty() && std::any_of(rest.begin(), rest.end(),
                                         [](const std::string& a) { return a == "--help" || a == "-h"; })) {
            printUsage(stdout, &c);
            return exitOk;
        }
        return c.run(rest);
    }
    std::fprintf(stderr, "vk-release: unknown command '%s'\n", args[0].c_str());
    printUsage(stderr, nullptr);
    return exitUsage;
}

}  // namespace
}  // namespace vkrelease

int main(int argc, char** argv) { return vkrelease::run(platform::process::arguments(argc, argv)); }
