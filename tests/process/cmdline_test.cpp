// The Windows command line, checked as text on both targets and, on Windows, read back by the
// system's own splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>
#endif

namespace {

using platform::process::windowsCommandLine;

// Has spaces in a folder and in the file name, so it has to be quoted.
const std::string gamePath = R"(C:\Games\Vor Kalimet\VorKalimetData\game-a\Vor Kalimet.exe)";

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsItAndEscapesBackslashesBeforeQuotes) {
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {gamePath,
         {"-screen-quality", "Medium", "-screen-width", "1280", "-screen-height", "800", "-screen-fullscreen",
          "1"},
         R"("C:\Games\Vor Kalimet\VorKalimetData\game-a\Vor Kalimet.exe" -screen-quality Medium -screen-width 1280)"
         R"( -screen-height 800 -screen-fullscreen 1)"},
        {gamePath, {}, R"("C:\Games\Vor Kalimet\VorKalimetData\game-a\Vor Kalimet.exe")"},
        {R"(C:\g\game.exe)", {}, R"(C:\g\game.exe)"},
        {R"(C:\g\game.exe)", {""}, R"(C:\g\game.exe "")"},
        {R"(C:\g\game.exe)", {"a b", "tab\tx"}, "C:\\g\\game.exe \"a b\" \"tab\tx\""},
        {R"(C:\g\game.exe)", {R"(a"b)"}, R"(C:\g\game.exe "a\"b")"},
        // Backslashes count only before a quote, including the closing one.
        {R"(C:\g\game.exe)", {R"(a\b)", R"(\)", R"(C:\dir\)"}, R"(C:\g\game.exe a\b \ C:\dir\)"},
        {R"(C:\g\game.exe)", {R"(a\\b c)"}, R"(C:\g\game.exe "a\\b c")"},
        {R"(C:\g\game.exe)", {R"(a b\)"}, R"(C:\g\game.exe "a b\\")"},
        {R"(C:\g\game.exe)", {R"(\")"}, R"(C:\g\game.exe "\\\"")"},
        {R"(C:\g\game.exe)", {R"(x\\"y)"}, R"(C:\g\game.exe "x\\\\\"y")"},
        // The program name takes no escapes: it is read up to its closing quote.
        {R"(C:\a b\)", {"x"}, R"("C:\a b\" x)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsCommandLine(c.program, c.arguments), c.expected) << c.expected;
    }
}

#ifdef _WIN32

// Turns the line into UTF-16 for the system and each argument back into UTF-8. Both size calls
// count the closing NUL, which is why each text is made one byte shorter than its count. The
// arguments are copied out before LocalFree releases the block they live in.
std::vector<std::string> splitBySystem(const std::string& line) {
    int wideSize = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, wide.data(), wideSize);
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(wide.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        int bytes = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(bytes - 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), bytes, nullptr, nullptr);
        out.push_back(text);
    }
    LocalFree(argv);
    return out;
}

TEST(WindowsCommandLine, SystemSplitterGivesBackEveryArgument) {
    // Mixes blanks, quotes and backslashes at the start, middle and end. The word with the umlaut
    // is split into two literals because a hex escape takes every hex digit that follows, and "be"
    // would be read as part of it.
    const std::vector<std::string> arguments = {
        "",
        "plain",
        "two words",
        "\t",
        R"(")",
        R"("")",
        R"(a"b"c)",
        R"(\)",
        R"(\\)",
        R"(\"\)",
        R"(a b\\)",
        R"(\\server\share\x y\)",
        "\xC3\xBC"
        "ber",
        "-screen-width",
    };
    // The splitter returns the program name as its first item.
    std::vector<std::string> expected = {gamePath};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    // Checks the meaning of the line and not its spelling: any quoting would pass that the system
    // reads back as the same list, whereas the table above fixes the exact text.
    EXPECT_EQ(splitBySystem(windowsCommandLine(gamePath, arguments)), expected);
}

#endif

}  // namespace
