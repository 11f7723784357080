#pragma once
// Command-line reading shared by keygen, publish and install: "--name value" (or "--name=value")
// options, switches without a value, and numbers in the range the release record allows.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vk-release/commands.h"

namespace vkrelease {

struct Options {
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> switches;

    bool has(std::string_view name) const { return values.contains(name) || switches.contains(name); }
    // The value of an option that the parse made required.
    const std::string& value(std::string_view name) const { return values.find(name)->second; }
};

struct OptionRules {
    std::vector<std::string_view> required;  // options that take a value and must be given
    std::vector<std::string_view> optional;  // options that take a value
    std::vector<std::string_view> switches;  // options without a value
};

// The options, or the reason why not: an unknown or repeated option, a missing value or required
// option, or an argument that is not an option.
std::expected<Options, std::string> parseOptions(std::span<const std::string> arguments,
                                                 const OptionRules& rules);

// A decimal number of at least 1 in the signed 64-bit range, written without sign or spaces.
std::optional<std::int64_t> positiveNumber(std::string_view text);

// The entry of the command table for `name`; every caller names a command that is in it.
const Command& commandNamed(std::string_view name);

// Prints "vk-release <command>: <message>" on standard error and returns exitFailed.
int failure(std::string_view command, std::string_view message);
// Prints the reason and the command's usage on standard error and returns exitUsage.
int usageError(std::string_view command, std::string_view reason);

}  // namespace vkrelease
