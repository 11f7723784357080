#pragma once
// The subcommands of vk-release. Each takes the arguments after its name and returns the exit
// status: 0 done, 1 failed (the reason on standard error), 2 wrong arguments.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace vkrelease {

inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;

struct Command {
    std::string_view name;
    std::string_view usage;    // the arguments, for the usage text
    std::string_view summary;  // one line
    int (*run)(std::span<const std::string> arguments);
};

int verifyCommand(std::span<const std::string> arguments);
int keygenCommand(std::span<const std::string> arguments);
int publishCommand(std::span<const std::string> arguments);
int installCommand(std::span<const std::string> arguments);

inline constexpr Command commands[] = {
    {"verify", "--key <key document> <record file>",
     "check a signed release record as the launcher does; print product, build, files and bytes",
     verifyCommand},
    {"keygen", "--out <folder>",
     "make a 3072-bit publisher key pair: <folder>/publisher-key.xml and <folder>/publisher-private.pem",
     keygenCommand},
    {"publish",
     "--key <private key pem> --build <n> --game <game folder> --out <server folder> [--protocol <n>] "
     "[--minimum-launcher <n>] [--force]",
     "sign the game folder as release <n> into <server folder>/windows/ (objects first, current.vk last)",
     publishCommand},
    {"install", "--key <key document> --base-url <url ending in /windows/> --data <data folder>",
     "update a data folder from the server exactly as the launcher does; print the game's path",
     installCommand},
};

// Writes the usage text of one command (or of all, for null) to `out`.
void printUsage(std::FILE* out, const Command* command);

}  // namespace vkrelease
