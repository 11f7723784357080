/*
 * Ties the name and help texts of each vk-release subcommand to the function that runs it. The
 * functions share one signature, so a caller can find a row of the table by its name and call run
 * without knowing the command. A new subcommand needs a declaration ahead of the table and a row
 * in it, and its function returns one of the three exit statuses.
 */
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

// The rows below fill this struct by position, so a changed field order must be carried over to
// each of them. The views own nothing; in the table they point to string literals, which last as
// long as the program.
struct Command {
    std::string_view name;
    std::string_view usage;    // the arguments, for the usage text
    std::string_view summary;  // one line
    std::string_view details;  // what the options do, indented lines; may be empty
    // The span does not own the strings: the caller's arguments must outlive the call.
    int (*run)(std::span<const std::string> arguments);
};

// Declared before the table, which takes their addresses.
int verifyCommand(std::span<const std::string> arguments);
int keygenCommand(std::span<const std::string> arguments);
int publishCommand(std::span<const std::string> arguments);
int installCommand(std::span<const std::string> arguments);

// Neighbouring literals join into one string, so the usage of publish is a single line despite its
// two literals. The details bring their own indentation and a line break after every line; text
// added there must do the same. verify and keygen leave the details empty.
inline constexpr Command commands[] = {
    {"verify", "--key <key document> <record file>",
     "check a signed release record as the launcher does; print product, build, files and bytes", "",
     verifyCommand},
    {"keygen", "--out <folder>",
     "make a 3072-bit publisher key pair: <folder>/publisher-key.xml and <folder>/publisher-private.pem", "",
     keygenCommand},
    {"publish",
     "--key <private key pem> --build <n> --game <game folder> --out <server folder> [--protocol <n>] "
     "[--minimum-launcher <n>] [--force] [--replace-key] [--no-chunks]",
     "sign the game folder as release <n> into <server folder>/windows/ (objects first, current.vk last)",
     "      <server folder> holds windows/; a folder named windows is refused unless it already holds\n"
     "        windows/ itself\n"
     "      --protocol <n>          the record's Protocol (default 1); this launcher ignores it\n"
     "      --minimum-launcher <n>  the oldest launcher version that may install the release (default 1;\n"
     "                              the newest launcher is version 1)\n"
     "      --force                 replace a published build that is not lower than <n>; launchers that\n"
     "                              have that build refuse this one as \"conflicting release\"\n"
     "      --replace-key           replace a published record that this key did not sign; every launcher\n"
     "                              built with the old key then fails with \"invalid publisher signature\"\n"
     "                              on every start until its player installs one built with this key\n"
     "      --no-chunks             write no chunk lists: every changed file is then downloaded whole\n"
     "                              (by default each file of 1 MiB or more gets a list, and launchers\n"
     "                              download only the chunks of it that they do not hold)\n"
     "      Publishing the very same record again writes nothing and succeeds.\n",
     publishCommand},
    {"install",
     "--key <key document> --base-url <url ending in /windows/> --data <data folder> [--expect-build <n>]",
     "update a data folder from the server exactly as the launcher does; print the game's path",
     "      prints \"vk-release install: build <n> installed\" on standard error\n"
     "      --expect-build <n>      fail (exit 1) when the installed build is another, as when a cache in\n"
     "                              front of the server still serves an older current.vk\n",
     installCommand},
};

// Writes the usage text of one command (or of all, for null) to `out`.
void printUsage(std::FILE* out, const Command* command);

}  // namespace vkrelease
