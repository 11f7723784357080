#include "tools/vk-release/options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vkrelease {

namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::expected<Options, std::string> parseOptions(std::span<const std::string> arguments,
                                                 const OptionRules& rules) {
    Options options;
    auto refuse = [](std::string reason) { return std::unexpected<std::string>(std::move(reason)); };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> inlineValue;
        if (std::size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        if (options.has(name)) return refuse(name + " given twice");
        if (listed(rules.switches, name)) {
            if (inlineValue) return refuse(name + " takes no value");
            options.switches.insert(name);
        } else if (listed(rules.required, name) || listed(rules.optional, name)) {
            if (!inlineValue && i + 1 == arguments.size()) return refuse(name + " needs a value");
            options.values.emplace(name, inlineValue ? *inlineValue : arguments[++i]);
        } else if (name.starts_with("-")) {
            return refuse("unknown option " + name);
        } else {
            return refuse("unexpected argument '" + name + "'");
        }
    }
    for (std::string_view name : rules.required) {
        if (!options.has(name)) return refuse(std::string(name) + " is required");
    }
    return options;
}

std::optional<std::int64_t> positiveNumber(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

const Command& commandNamed(std::string_view name) {
    for (const Command& c : commands) {
        if (c.name == name) return c;
    }
    std::fprintf(stderr, "vk-release: no command '%.*s' in the table\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

int failure(std::string_view command, std::string_view message) {
    std::fprintf(stderr, "vk-release %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(message.size()), message.data());
    return exitFailed;
}

int usageError(std::string_view command, std::string_view reason) {
    std::fprintf(stderr, "vk-release %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(reason.size()), reason.data());
    printUsage(stderr, &commandNamed(command));
    return exitUsage;
}

}  // namespace vkrelease
