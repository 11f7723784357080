// The lexical path syntax of both platforms; pure functions, so both run on either target.
#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"

namespace {

using platform::path::Style;

// One row for the functions that take a single path. The clean and writtenParent tables share it;
// join, relative and the base name test bring their own structs because they need two inputs or
// two results.
struct Case {
    Style style;
    std::string input;
    std::string expected;
};

// Names the style in failure messages, since an input such as the empty string stands in a table
// once for each platform.
std::string describe(Style style) { return style == Style::windows ? "windows" : "posix"; }

// A ".." removes the element before it while there is one: in "a/b/../../../c" the first two
// cancel b and a, and the third stays because nothing is left, giving "../c". Directly below a
// root it is dropped instead, so "/../a" becomes "/a". A drive without a separator is no root:
// "C:" becomes "C:." and "C:a\..\.." keeps its last "..".
TEST(PathSyntax, CleanFoldsSeparatorsDotsAndDotDots) {
    const std::vector<Case> cases = {
        {Style::posix, "", "."},
        {Style::posix, "a//b/./c/", "a/b/c"},
        {Style::posix, "a/../b", "b"},
        {Style::posix, "a/b/../../../c", "../c"},
        {Style::posix, "/../a", "/a"},
        {Style::posix, "//a//", "/a"},
        {Style::posix, "a\\b", "a\\b"},
        {Style::windows, "", "."},
        {Style::windows, "a/b\\c/", "a\\b\\c"},
        {Style::windows, "C:/x//y/./z/..", "C:\\x\\y"},
        {Style::windows, "C:\\..", "C:\\"},
        {Style::windows, "C:", "C:."},
        {Style::windows, "C:a\\..\\..", "C:.."},
        {Style::windows, "/a/b", "\\a\\b"},
        {Style::windows, "\\\\server\\share", "\\\\server\\share"},
        {Style::windows, "//server/share/a/../b", "\\\\server\\share\\b"},
        {Style::windows, "\\\\server\\share\\..", "\\\\server\\share\\"},
        {Style::windows, "\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
        // Removing elements must not produce a drive or a device path out of a relative one.
        {Style::windows, "a/../c:", ".\\c:"},
        {Style::windows, "\\a\\..\\??\\c:\\b", "\\.\\??\\c:\\b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::path::clean(c.style, c.input), c.expected) << describe(c.style) << " " << c.input;
    }
}

// Cleaning comes after joining, so "a" with "../b" gives "b". Two empty parts give an empty
// string, not the "." that clean makes of one. "C:" with "x" stays "C:x", because a separator
// there would turn a drive-relative path into an absolute one, and "\" with "\x" must not become
// "\\x", which would start a server name.
TEST(PathSyntax, JoinAddsOneSeparatorAndCleans) {
    struct JoinCase {
        Style style;
        std::string a, b, expected;
    };
    const std::vector<JoinCase> cases = {
        {Style::posix, "a", "b", "a/b"},
        {Style::posix, "a/", "/b", "a/b"},
        {Style::posix, "", "b/", "b"},
        {Style::posix, "a", "", "a"},
        {Style::posix, "", "", ""},
        {Style::posix, "/", "x", "/x"},
        {Style::posix, "a", "../b", "b"},
        {Style::windows, "C:\\data", "game-a/Sub/file.txt", "C:\\data\\game-a\\Sub\\file.txt"},
        {Style::windows, "Z:/work", "VorKalimetData", "Z:\\work\\VorKalimetData"},
        {Style::windows, "C:", "x", "C:x"},
        {Style::windows, "C:", "\\x", "C:\\x"},
        {Style::windows, "\\", "\\x", "\\x"},
        {Style::windows, "\\", "??", "\\.\\??"},
        {Style::windows, "\\\\server\\share", "a", "\\\\server\\share\\a"},
    };
    for (const JoinCase& c : cases) {
        EXPECT_EQ(platform::path::join(c.style, c.a, c.b), c.expected)
            << describe(c.style) << " " << c.a << " + " << c.b;
    }
}

// Leading elements common to both paths drop out, each one left in the base turns into "..", and
// the rest of the target follows: from "/a/b" to "/a/c/d" only "b" is left over, hence "../c/d".
// There is no answer across different roots, nor from "../a" to "b", where the name of the
// directory to come back down into is unknown.
TEST(PathSyntax, RelativeWalksUpThenDown) {
    struct RelativeCase {
        Style style;
        std::string base, target, expected;  // empty expected: no relative path exists
    };
    // The Windows rows ignore case, so "C:\Slot" contains "c:\slot\A". The POSIX row from "/a/B"
    // to "/a/b/x" sees two different names and goes up first.
    const std::vector<RelativeCase> cases = {
        {Style::posix, "/a", "/a/b/c", "b/c"},
        {Style::posix, "/a/b/", "/a/b", "."},
        {Style::posix, "/a/b", "/a/c/d", "../c/d"},
        {Style::posix, "/", "/x", "x"},
        {Style::posix, "a", "../b", "../../b"},
        {Style::posix, "", "x", "x"},
        {Style::posix, "a/b", "a", ".."},
        {Style::posix, "/a/B", "/a/b/x", "../b/x"},
        {Style::posix, "a", "/a", ""},
        {Style::posix, "../a", "b", ""},
        {Style::windows, "C:\\slot", "C:/slot/Sub\\file", "Sub\\file"},
        {Style::windows, "C:\\Slot", "c:\\slot\\A", "A"},
        {Style::windows, "C:\\\xC3\x84pfel", "C:\\\xC3\xA4PFEL\\x", "x"},
        {Style::windows, "\\\\srv\\share\\a", "\\\\srv\\share\\a\\b", "b"},
        {Style::windows, "\\\\srv\\share", "\\\\srv\\share\\b", "b"},
        {Style::windows, "C:\\a", "D:\\a\\b", ""},
        {Style::windows, "C:\\a", "C:b", ""},
        {Style::windows, "\\a", "C:\\a", ""},
    };
    for (const RelativeCase& c : cases) {
        base::Result<std::string> got = platform::path::relative(c.style, c.base, c.target);
        // An empty string can stand for failure because a path relative to itself is ".", so no
        // successful row expects an empty result.
        if (c.expected.empty()) {
            // The streamed operands are evaluated when the check fails, and in that case got holds
            // a value, so *got is valid in this message.
            EXPECT_FALSE(got.has_value())
                << describe(c.style) << " " << c.base << " -> " << c.target << " gave " << *got;
        } else {
            ASSERT_TRUE(got.has_value())
                << describe(c.style) << " " << c.base << " -> " << c.target << ": " << got.error().message();
            EXPECT_EQ(*got, c.expected) << describe(c.style) << " " << c.base << " -> " << c.target;
        }
    }
}

// For "a/b/" the base name skips the trailing separator and is "b", while parent cuts at that
// separator and answers "a/b", so the two do not add up to the input. The parent of a root is the
// root itself; a loop that climbs has to stop when the path no longer changes.
TEST(PathSyntax, BaseNameAndParent) {
    struct SplitCase {
        Style style;
        std::string path, base, parent;
    };
    const std::vector<SplitCase> cases = {
        {Style::posix, "", ".", "."},
        {Style::posix, "/", "/", "/"},
        {Style::posix, "/a", "a", "/"},
        {Style::posix, "a", "a", "."},
        {Style::posix, "a/b/", "b", "a/b"},
        {Style::posix, "/data/game-a/x.txt", "x.txt", "/data/game-a"},
        {Style::windows, "C:\\", "\\", "C:\\"},
        {Style::windows, "C:\\a", "a", "C:\\"},
        {Style::windows, "C:/data/game-b", "game-b", "C:\\data"},
        {Style::windows, "C:a", "a", "C:."},
        {Style::windows, "\\\\srv\\share\\a", "a", "\\\\srv\\share\\"},
        {Style::windows, "\\\\srv\\share", "\\", "\\\\srv\\share"},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(platform::path::baseName(c.style, c.path), c.base) << describe(c.style) << " " << c.path;
        EXPECT_EQ(platform::path::parent(c.style, c.path), c.parent) << describe(c.style) << " " << c.path;
    }
}

// Unlike parent, this one ignores a trailing separator and resolves nothing: "a/b/../c/" loses
// "c/" and keeps its "..". A Windows root keeps its separator in the spelling given, "C:/x" to
// "C:/", whereas "/a" and a lone "a" both give an empty string.
TEST(PathSyntax, WrittenParentKeepsThePathAsWritten) {
    const std::vector<Case> cases = {
        {Style::posix, "a/b/../c/", "a/b/.."},
        {Style::posix, "a//b", "a"},
        {Style::posix, "/a", ""},
        {Style::posix, "a", ""},
        {Style::windows, "C:\\x\\y", "C:\\x"},
        {Style::windows, "C:\\x", "C:\\"},
        {Style::windows, "C:/x", "C:/"},
        {Style::windows, "\\\\?\\C:\\x", "\\\\?\\C:\\"},
        {Style::windows, "\\\\srv\\share\\x", "\\\\srv\\share\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::path::writtenParent(c.style, c.input), c.expected)
            << describe(c.style) << " " << c.input;
    }
}

// Wine opens long paths without the \\?\ prefix, so only this test notices when the widening
// goes wrong.
TEST(ExtendedLength, LongAbsolutePathsGetThePrefixAfterLexicalCleaning) {
    std::string names;  // 30 elements of 10 characters: 300 bytes
    std::string backslashed;
    // Counting from 1000 keeps the number at four digits, so each name has exactly 10 characters
    // and takes 11 with its separator. The row that removes the last folder by cutting 11
    // characters depends on this.
    for (int i = 0; i < 30; ++i) {
        std::string name = "folder" + std::to_string(1000 + i);
        names += name + "/";
        backslashed += name + "\\";
    }
    struct WidenCase {
        std::string input, expected;
    };
    // The drive form gets "\\?\" in front, while a server path swaps its two leading backslashes
    // for "\\?\UNC\". Since the system does not clean a prefixed path, slashes, "." and ".." have
    // to be resolved before the prefix goes on.
    const std::vector<WidenCase> cases = {
        {"C:/" + names + "./skip/../file.txt", "\\\\?\\C:\\" + backslashed + "file.txt"},
        {"c:\\" + backslashed + "file.txt", "\\\\?\\c:\\" + backslashed + "file.txt"},
        {"//server/share/" + names + "f", "\\\\?\\UNC\\server\\share\\" + backslashed + "f"},
        {"\\\\server\\share\\" + backslashed + "..\\f",
         "\\\\?\\UNC\\server\\share\\" + backslashed.substr(0, backslashed.size() - 11) + "f"},
        // Windows drops a single trailing period of a name and every trailing period and space
        // of the last name; the prefixed form would keep them.
        {"C:\\" + backslashed + "dir.\\file. .", "\\\\?\\C:\\" + backslashed + "dir\\file"},
        {"C:\\" + backslashed + "three...\\x", "\\\\?\\C:\\" + backslashed + "three...\\x"},
        {"C:\\" + backslashed, "\\\\?\\C:\\" + backslashed.substr(0, backslashed.size() - 1)},
        // Already extended, device, relative and drive-relative paths stay as they are.
        {"\\\\?\\C:\\" + backslashed + "..\\x", "\\\\?\\C:\\" + backslashed + "..\\x"},
        {"\\\\.\\pipe\\" + backslashed, "\\\\.\\pipe\\" + backslashed},
        {backslashed + "x", backslashed + "x"},
        {"\\" + backslashed + "x", "\\" + backslashed + "x"},
        {"C:" + backslashed + "x", "C:" + backslashed + "x"},
        // Short paths keep the system's usual processing.
        {"C:\\a\\..\\b.", "C:\\a\\..\\b."},
        {"\\\\server\\share\\x", "\\\\server\\share\\x"},
    };
    for (const WidenCase& c : cases) {
        // No style is passed: the function applies the Windows rules by itself, so these rows hold
        // on a POSIX build as well.
        EXPECT_EQ(platform::path::extendedLength(c.input), c.expected) << c.input;
    }
}

TEST(ExtendedLength, ThresholdIsMeasuredOnTheWholePath) {
    // "C:\" counts 3 characters, so the whole path is exactly longPathThreshold long and is the
    // first length to get the prefix. One character less must come back unchanged.
    std::string shortest = "C:\\" + std::string(platform::path::longPathThreshold - 3, 'x');
    std::string justBelow = shortest.substr(0, shortest.size() - 1);
    EXPECT_EQ(platform::path::extendedLength(shortest), "\\\\?\\" + shortest);
    EXPECT_EQ(platform::path::extendedLength(justBelow), justBelow);
}

// In "a*b*.tmp" the first star is left alone and 7 replaces the second. A pattern without a star
// gets the number at its end, so "plain" becomes "plain3".
TEST(TemporaryName, LastStarTakesTheNumber) {
    EXPECT_EQ(platform::path::temporaryName("write-*", 42), "write-42");
    EXPECT_EQ(platform::path::temporaryName("a*b*.tmp", 7), "a*b7.tmp");
    EXPECT_EQ(platform::path::temporaryName("plain", 3), "plain3");
    EXPECT_NE(platform::path::randomNumber(), platform::path::randomNumber());
}

TEST(PathSyntax, NativeFunctionsUseThePlatformsStyle) {
    // A string rather than the bare character, because adding a char to a literal such as "a"
    // would be pointer arithmetic.
    const std::string sep(1, platform::fs::separator);
    EXPECT_EQ(platform::fs::join("a", "b/c"), "a" + sep + "b" + sep + "c");
    EXPECT_EQ(platform::fs::clean("a/./b/"), "a" + sep + "b");
    EXPECT_EQ(platform::fs::baseName("x/y"), "y");
    EXPECT_EQ(platform::fs::parent("x/y"), "x");
    ASSERT_TRUE(platform::fs::relative("x", "x/y/z").has_value());
    EXPECT_EQ(*platform::fs::relative("x", "x/y/z"), "y" + sep + "z");
#ifdef _WIN32
    EXPECT_EQ(platform::fs::separator, '\\');
    EXPECT_EQ(platform::fs::clean("C:/a\\b"), "C:\\a\\b");
#else
    EXPECT_EQ(platform::fs::separator, '/');
    // The backslash is an ordinary name character on POSIX, so "a\b" is one element and must not
    // be split.
    EXPECT_EQ(platform::fs::clean("a\\b"), "a\\b");
#endif
}

}  // namespace
