// The Windows command line is one string that the started program splits again by the rules of
// CommandLineToArgvW; it is built here for both targets so that its tests run on both.
#include <string_view>

#include "platform/process.h"

namespace platform::process {

namespace {

bool needsQuotes(std::string_view text) {
    return text.empty() || text.find_first_of(" \t\"") != std::string_view::npos;
}

// Inside quotes, backslashes are literal except before a quote: there each backslash is doubled,
// and the quote itself gets one more.
void appendArgument(std::string& out, std::string_view argument) {
    if (!needsQuotes(argument)) {
        out += argument;
        return;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
}

// The program name is read differently: up to the closing quote, without escapes. A Windows file
// name holds no quote, so quoting it whole is enough.
void appendProgram(std::string& out, std::string_view program) {
    if (!needsQuotes(program)) {
        out += program;
        return;
    }
    out += '"';
    out += program;
    out += '"';
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line;
    appendProgram(line, program);
    for (const std::string& argument : arguments) {
        line += ' ';
        appendArgument(line, argument);
    }
    return line;
}

}  // namespace platform::process
