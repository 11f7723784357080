// publish refuses a game folder that the launcher would reject, or that Windows could not hold,
// naming each file and the reason, and writes nothing then; wrong arguments are usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "tests/publisher/tool.h"
#include "tests/support/env.h"
#include "tests/support/releases.h"

namespace {

namespace fs = std::filesystem;
using publishertest::lastLine;
using publishertest::runTool;
using publishertest::ToolRun;

// Runs vk-release on prepared folders and arguments and judges it by exit code, standard error,
// standard output and what it leaves on disk. The Refusals tests hand tables of cases to check,
// which makes a key pair first, lets a case fill its game folder through put, sparse or ofLength,
// and then publishes that folder. The other tests call runTool directly for help, mixed-up key
// files and bad arguments. Exit code 0 means done, 1 means the input was refused, and 2 means the
// command line was wrong.
const std::string exe = "Vor Kalimet.exe";

// The default content is one byte, which counts towards the total size; pass "" where a case adds
// up exact sizes.
void put(const std::string& game, const std::string& path, const std::string& content = "x") {
    testsupport::writeFiles(game, {{path, content}});
}

// A file of `size` bytes that takes no room on disk: the size rules come before any reading.
void sparse(const std::string& game, const std::string& path, std::uint64_t size) {
    // The file has to exist first: OPEN_EXISTING and resize_file both fail on a missing one.
    put(game, path, "");
    const std::string full = game + "/" + path;
#ifdef _WIN32
    // MinGW's resize_file stops at 2 GiB.
    HANDLE file =
        CreateFileA(full.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // ASSERT leaves sparse only; the case that called it goes on and the test is marked as failed.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << full;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile puts the end at the current file pointer, so the pointer has to move first.
    EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file)) << GetLastError();
    CloseHandle(file);
#else
    fs::resize_file(full, size);
#endif
}

// Gives a relative path of exactly this many bytes, the same one for the same number, so a case
// can use it for both the file and the expected message. For 209, three folders take 150 bytes and
// leave 59 for the name; for 208 the name gets 58. Since the loop runs only while more than 60
// bytes remain, it leaves at least 11 for the name, and no single name nears the usual limit of
// 255 bytes.
std::string ofLength(std::size_t bytes) {
    // Folders of 50 bytes each, then a file name that makes up the rest.
    std::string path;
    while (bytes - path.size() > 60) path += std::string(49, 'd') + "/";
    return path + std::string(bytes - path.size(), 'f');
}

// The tables fill these members by position, so their order matters. With an empty expected list
// the case must pass, and problems is not looked at.
struct FolderCase {
    std::string name;
    std::function<void(const std::string& game)> make;
    std::vector<std::string> expected;  // what standard error must say; none for a folder that passes
    int problems = -1;                  // how many problems, when it matters
};

class Refusals : public ::testing::Test {
protected:
    void check(const std::vector<FolderCase>& cases) {
        // One key pair serves the whole table. It lies outside the game folders, so it is never
        // part of what is published.
        const std::string keys = testsupport::scratchFolder("refusals-keys");
        ASSERT_EQ(runTool({"keygen", "--out", keys}, keys).exitCode, 0);
        for (const FolderCase& c : cases) {
            SCOPED_TRACE(c.name);
            // The same name is asked for in each round, so the cases depend on getting an empty
            // folder: a file left from the round before would change the number of problems.
            const std::string work = testsupport::scratchFolder("refusals");
            const std::string game = work + "/game";
            fs::create_directories(game);
            c.make(game);
            // The server folder is named but not made, so that finding it after a refusal proves
            // that the tool wrote something.
            const std::string server = work + "/server";
            ToolRun r = runTool({"publish", "--key", keys + "/publisher-private.pem", "--build", "1",
                                 "--game", game, "--out", server},
                                work);
            if (c.expected.empty()) {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.exitCode, 1) << r.err;
            for (const std::string& text : c.expected)
                EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
            // The summary comes last, after the lines about single files.
            EXPECT_NE(lastLine(r.err).find("nothing was published"), std::string::npos) << r.err;
            if (c.problems >= 0) {
                // Gives "1 problem " or "3 problems ". The space at the end keeps "1 problem "
                // from matching "1 problems", and starts_with keeps 3 from matching 13.
                const std::string count =
                    std::to_string(c.problems) + (c.problems == 1 ? " problem " : " problems ");
                EXPECT_TRUE(lastLine(r.err).starts_with("vk-release publish: " + count)) << r.err;
            }
            EXPECT_FALSE(fs::exists(server)) << "a refused folder writes nothing";
            EXPECT_EQ(r.out, "");
        }
    }
};

// The size, length and number cases go one past the limit, and the ones that add the executable do
// so to leave a single problem to report.
TEST_F(Refusals, LimitsAndTheGameExecutable) {
    check({
        {"no game executable",
         [](const std::string& g) { put(g, "game.exe"); },
         {"no \"Vor Kalimet.exe\" at the top of the game folder"},
         1},
        {"game executable only in a folder",
         [](const std::string& g) { put(g, "bin/" + exe); },
         {"(there is \"bin/Vor Kalimet.exe\": the launcher starts the one at the top)"},
         1},
        {"empty folder", [](const std::string&) {}, {"no \"Vor Kalimet.exe\""}, 1},
        {"path of 209 bytes",
         [](const std::string& g) {
             put(g, exe);
             put(g, ofLength(209));
         },
         {"\"" + ofLength(209) + "\": the path is 209 bytes long; the launcher takes at most 208"},
         1},
        {"file over 100 GiB",
         [](const std::string& g) {
             put(g, exe);
             // 100 GiB is 100 × 1,073,741,824 = 107,374,182,400 bytes; this is one more.
             sparse(g, "huge.bin", 107374182401ULL);
         },
         {"\"huge.bin\": 107,374,182,401 bytes; the launcher takes files of at most 107,374,182,400 bytes"},
         1},
        {"files over 512 GiB together",
         [](const std::string& g) {
             // Empty, so that the executable adds nothing to the exact sum below.
             put(g, exe, "");
             // Five files of exactly 100 GiB make 536,870,912,000 bytes. Each is still allowed by
             // itself, so the total is the only problem; the last file brings it to
             // 549,755,813,889.
             for (int i = 0; i < 5; ++i) sparse(g, "part" + std::to_string(i), 107374182400ULL);
             sparse(g, "last", 12884901889ULL);  // one byte over 512 GiB in all
         },
         {"the files add up to 549,755,813,889 bytes; the launcher takes at most 549,755,813,888 bytes"},
         1},
        {"20,001 files",
         [](const std::string& g) {
             // The executable is the one file that takes the 20,000 below over the limit.
             std::vector<testsupport::GameFile> files{{exe, "x"}};
             // In folders of 200: one folder of 20,000 names is slow to fill and to list under Wine.
             for (int i = 0; i < 20000; ++i)
                 files.push_back({"many/" + std::to_string(i / 200) + "/" + std::to_string(i), ""});
             testsupport::writeFiles(g, files);
         },
         {"20,001 files; the launcher takes at most 20,000"},
         1},
    });
}

// The other side of the limits and name rules: a rule made too strict shows up here as a refusal.
TEST_F(Refusals, FoldersThatPass) {
    check({
        {"path of exactly 208 bytes",
         [](const std::string& g) {
             put(g, exe);
             // The longest path allowed, one byte shorter than in the refused case.
             put(g, ofLength(208));
         },
         {}},
        {"names the rules allow",
         [](const std::string& g) {
             put(g, "VOR KALIMET.EXE");  // any letter case
             put(g, ".hidden");
             put(g, "with inner  spaces.txt");
             // The literal is split after \xbc because the 'b' of "ber" is a hex digit and would
             // be taken into the escape.
             put(g,
                 "Kl\xc3\xa4nge/\xc3\xbc"
                 "ber.ogg");
             put(g, "data/empty.bin", "");
             // A folder without files is no problem for publish.
             fs::create_directories(fs::path(g) / "empty-folder");
         },
         {}},
    });
}

#ifndef _WIN32
// Names that only a POSIX file system can hold: the launcher, or Windows, would fail on each.
TEST_F(Refusals, NamesWindowsCannotHold) {
    // Each case also holds the game executable; without it a further problem would be counted. The
    // numbers at the end of the cases show that a name is reported once and that nothing else is.
    check({
        {"letter case duplicates",
         [](const std::string& g) {
             put(g, exe);
             // The two folders clash as well as the two files in them, so these two lines make two
             // problems, and the pair of umlauts makes the third.
             put(g, "Data/a.txt");
             put(g, "data/A.txt");
             // The pair shows that letter case is compared beyond ASCII.
             put(g, "\xc3\x84.txt");  // Ä
             put(g, "\xc3\xa4.txt");  // ä
         },
         {"\"data/A.txt\": differs from \"Data/a.txt\" only in letter case",
          "\"data\": differs from the folder \"Data\" only in letter case",
          "\"\xc3\xa4.txt\": differs from \"\xc3\x84.txt\" only in letter case"},
         3},
        {"folders that differ only in letter case, holding different files",
         [](const std::string& g) {
             put(g, exe);
             put(g, "Data/a.txt");
             put(g, "data/b.txt");
             // The clash is one level down, and the message names the path up to the folder that
             // differs, not the files x and y below it.
             put(g, "Levels/One/x");
             put(g, "Levels/one/y");
         },
         {"\"data\": differs from the folder \"Data\" only in letter case",
          "\"Levels/one\": differs from the folder \"Levels/One\" only in letter case"},
         2},
        {"file beside a folder of the same name in another case",
         [](const std::string& g) {
             put(g, exe);
             // The file is the one reported, with the folder named as what it clashes with.
             put(g, "Save");
             put(g, "save/slot1");
         },
         {"\"Save\": differs from the folder \"save\" only in letter case"},
         1},
        {"reserved device names",
         [](const std::string& g) {
             put(g, exe);
             // Reserved names count in either letter case, in any folder and with an extension
             // after them.
             put(g, "con");
             put(g, "sub/aux.txt");
             put(g, "LPT1");
             // The bytes are a superscript one: Windows reserves COM¹ just as it does COM1.
             put(g, "COM\xc2\xb9.dat");
         },
         {"\"con\": the name is a reserved device name on Windows", "\"sub/aux.txt\": the name is a reserved",
          "\"LPT1\": the name is a reserved", "\"COM\xc2\xb9.dat\": the name is a reserved"},
         4},
        {"trailing dots, and a folder's problem named once",
         [](const std::string& g) {
             put(g, exe);
             put(g, "notes.");
             // Two files under one bad folder: the folder is reported, and once, which keeps the
             // number at 3 for four files.
             put(g, "dir./one");
             put(g, "dir./two");
             // Unlike "." and "..", three dots are an ordinary name on POSIX.
             put(g, "...");
         },
         {"\"notes.\": the name ends in '.'", "\"dir.\": the name ends in '.'",
          "\"...\": the name ends in '.'"},
         3},
        {"white space at either end",
         [](const std::string& g) {
             put(g, exe);
             put(g, "trailing ");
             put(g, " leading");
             // U+00A0, the no-break space, counts as white space too, so a test for the ASCII
             // space alone would miss it.
             put(g, "nbsp\xc2\xa0");
             // The space belongs to the folder, so the message names "folder " without the file in
             // it.
             put(g, "folder /inside");
         },
         {"\"trailing \": the name begins or ends with white space", "\" leading\": the name begins or ends",
          "\"nbsp\xc2\xa0\": the name begins or ends", "\"folder \": the name begins or ends"},
         4},
        {"bytes the launcher refuses in paths",
         [](const std::string& g) {
             put(g, exe);
             // On POSIX these are plain characters in a name, the backslash included, so "a\b" is
             // one file and not a folder with a file. Eight names give eight problems.
             for (const char* name : {"a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a\\b"}) put(g, name);
         },
         {"\"a:b\": the name holds ':'", "\"a*b\": the name holds '*'", "\"a?b\": the name holds '?'",
          "\"a\"b\": the name holds '\"'", "\"a<b\": the name holds '<'", "\"a>b\": the name holds '>'",
          "\"a|b\": the name holds '|'", "\"a\\b\": the name holds '\\'"},
         8},
        {"control characters, which Windows cannot store",
         [](const std::string& g) {
             put(g, exe);
             // The expected message spells the byte as \x09, so no raw control character reaches
             // the terminal.
             put(g, "tab\there");
             put(g, "bell\x07");
         },
         {"\"tab\\x09here\": the name holds the control character U+0009, which Windows cannot store",
          "\"bell\\x07\": the name holds the control character U+0007"},
         2},
        {"a name that is not UTF-8",
         [](const std::string& g) {
             put(g, exe);
             // The bytes FF and FE never occur in UTF-8. The message shows them as hex, which
             // keeps the name readable.
             put(g, "\xff\xfe.bin");
         },
         {"\"\\xFF\\xFE.bin\": the name is not valid Unicode text"},
         1},
        {"links and special files",
         [](const std::string& g) {
             put(g, exe);
             put(g, "real/file.txt");
             // The target exists next to the link, so the refusal is for being a link and not for
             // leading nowhere.
             fs::create_symlink(exe, fs::path(g) / "link.exe");
             // The folder's file is reachable through the link as well; the count of 3 shows that
             // the link is reported and adds nothing for what lies behind it.
             fs::create_directory_symlink("real", fs::path(g) / "linked-folder");
             // Opening a FIFO for reading waits for a writer, so a tool that opened it before
             // looking at its type would hang here.
             ASSERT_EQ(mkfifo((g + "/pipe").c_str(), 0644), 0);
         },
         {"\"link.exe\": a symbolic link or junction; a release holds regular files only",
          "\"linked-folder\": a symbolic link or junction",
          "\"pipe\": a special file (device, pipe or socket)"},
         3},
    });
}
#endif

// The usage text: a command is missing, each command's --help, and what the options do.
TEST(Usage, HelpAndAMissingCommand) {
    const std::string work = testsupport::scratchFolder("usage-help");
    ToolRun none = runTool({}, work);
    // A missing command is an error: exit code 2 and the usage on standard error. Help that was
    // asked for ends with 0 and goes to standard output.
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(none.err.starts_with("vk-release: a command is missing\nusage:\n")) << none.err;
    EXPECT_EQ(none.out, "");

    struct HelpCase {
        std::vector<std::string> arguments;
        std::string command;
        std::vector<std::string> explained;
    };
    // The spaces after an option match its entry in the list of explanations, where a bare mention
    // in the usage line would not. The second publish case lacks required options, yet -h still
    // wins.
    const HelpCase cases[] = {
        {{"publish", "--help"},
         "publish",
         {"--force    ", "--protocol <n>    ", "--minimum-launcher <n>  ", "--replace-key    ",
          "\"invalid publisher signature\"", "\"conflicting release\""}},
        {{"publish", "--key", "k.pem", "-h"}, "publish", {"--force    "}},
        {{"install", "--help"}, "install", {"--expect-build <n>    "}},
        {{"verify", "--help"}, "verify", {}},
        {{"keygen", "-h"}, "keygen", {}},
    };
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
        ToolRun r = runTool(c.arguments, work);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with("usage:\n  vk-release " + c.command + " ")) << r.out;
        for (const char* other : {"verify", "keygen", "publish", "install"}) {
            // command is a std::string, so this compares the text and not two pointers. Help for
            // one command must not show the usage of another.
            if (other != c.command) {
                EXPECT_EQ(r.out.find(std::string("vk-release ") + other), std::string::npos) << r.out;
            }
        }
        for (const std::string& text : c.explained)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

// The two key files given where the other is expected, or something else altogether: the message
// names the file given and the one expected.
TEST(KeyFiles, MixUpsSayWhichFileIsExpected) {
    const std::string work = testsupport::scratchFolder("key-mixups");
    const std::string keys = work + "/keys";
    ASSERT_EQ(runTool({"keygen", "--out", keys}, work).exitCode, 0);
    const std::string pem = keys + "/publisher-private.pem";
    const std::string xml = keys + "/publisher-key.xml";
    const std::string certificate = work + "/server.pem";
    // This has the PEM frame but no key, so the kind of PEM block has to be told apart and not
    // just the dashes.
    publishertest::writeAll(certificate, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    const std::string text = work + "/notes.txt";
    publishertest::writeAll(text, "my keys are in the other folder\n");
    const std::string game = work + "/game";
    put(game, exe);
    const std::string record = work + "/current.vk";
    // The content plays no part in the expected messages, which are all about the key file.
    publishertest::writeAll(record, "x\n{}");

    const std::string wantDocument = "; --key here takes the public key document publisher-key.xml";
    const std::string wantPrivate = "; publish --key takes the private signing key publisher-private.pem";
    auto publishWith = [&](const std::string& key) {
        return std::vector<std::string>{"publish", "--key", key,     "--build",     "1",
                                        "--game",  game,    "--out", work + "/site"};
    };
    // http is accepted here because the host is loopback; with another host it would be a usage
    // error with exit code 2, and the key would not be looked at.
    auto installWith = [&](const std::string& key) {
        return std::vector<std::string>{
            "install", "--key", key, "--base-url", "http://127.0.0.1:9/windows/", "--data", work + "/data"};
    };
    struct MixUp {
        std::vector<std::string> arguments;
        std::string said;
    };
    // The messages are compared from their start. Those that end in "(" leave the reason in the
    // brackets open. The same notes and certificate files get different messages from verify and
    // publish, since the two expect different keys.
    const MixUp cases[] = {
        {{"verify", "--key", pem, record},
         "vk-release verify: " + pem + " is a private signing key" + wantDocument},
        {installWith(pem), "vk-release install: " + pem + " is a private signing key" + wantDocument},
        {{"verify", "--key", certificate, record},
         "vk-release verify: " + certificate + " is a PEM file, not a key document" + wantDocument},
        {{"verify", "--key", text, record},
         "vk-release verify: " + text + " is not a publisher key document ("},
        {publishWith(xml),
         "vk-release publish: " + xml + " is the public key document, which cannot sign" + wantPrivate},
        {publishWith(text), "vk-release publish: " + text + " is not a private signing key ("},
        {publishWith(certificate), "vk-release publish: " + certificate + " is not a private signing key ("},
    };
    for (const MixUp& c : cases) {
        SCOPED_TRACE(c.said);
        ToolRun r = runTool(c.arguments, work);
        // The arguments are well formed and the file is wrong, hence 1 and not 2.
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.said)) << r.err;
        // The user should read which file was mixed up, not a complaint from the parser.
        EXPECT_EQ(r.err.find("XML parse error"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A wrong key has to be noticed before the output or data folder is made.
    EXPECT_FALSE(fs::exists(work + "/site"));
    EXPECT_FALSE(fs::exists(work + "/data"));
}

// --out names the folder that holds windows/: the windows folder itself would be served as
// .../windows/windows/, unless such a nested folder is already there.
TEST(Usage, OutIsTheFolderAboveWindows) {
    const std::string work = testsupport::scratchFolder("out-windows");
    const std::string keys = work + "/keys";
    ASSERT_EQ(runTool({"keygen", "--out", keys}, work).exitCode, 0);
    const std::string game = work + "/game";
    put(game, exe);
    auto publishTo = [&](const std::string& out) {
        return runTool({"publish", "--key", keys + "/publisher-private.pem", "--build", "1", "--game", game,
                        "--out", out},
                       work);
    };
    // The same mistake in three spellings: plain, in another letter case with a slash at the end,
    // and with "/." after it. A comparison of the last characters alone would miss the last two.
    for (const std::string& out :
         {work + "/site/windows", work + "/site/Windows/", work + "/other/windows/."}) {
        SCOPED_TRACE(out);
        ToolRun refused = publishTo(out);
        EXPECT_EQ(refused.exitCode, 2) << refused.err;
        EXPECT_NE(refused.err.find("is the windows folder itself; --out takes the folder above it"),
                  std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(out + "/windows"));
    }
    // With a nested windows folder already there, the same kind of --out is taken as meant, and
    // the release goes into the inner folder.
    fs::create_directories(work + "/nested/windows/windows");
    EXPECT_EQ(publishTo(work + "/nested/windows").exitCode, 0);
    EXPECT_TRUE(fs::exists(work + "/nested/windows/windows/current.vk"));
    EXPECT_EQ(publishTo(work + "/site").exitCode, 0);
    EXPECT_TRUE(fs::exists(work + "/site/windows/current.vk"));
}

// Wrong arguments end with the usage text and exit code 2, before any file is read.
TEST(Usage, WrongArgumentsAreUsageErrors) {
    const std::string work = testsupport::scratchFolder("usage");
    // Complete but for --build, so it is a failing case by itself, and the cases built on it add
    // the value under test. The files it names are not made by this test: exit code 2 shows that
    // the arguments are judged first.
    const std::vector<std::string> publish{"publish", "--key", "k.pem", "--game", "g", "--out", "s"};
    // Both lists are taken by value, so publish stays unchanged from one case to the next.
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // The large build number is 2^63, one more than a signed 64-bit integer holds. The install
    // addresses fail for plain http to a host that is not loopback, a path that does not end in
    // /windows/, a scheme other than http or https, and a query, even one that ends in /windows/
    // itself.
    const std::vector<std::vector<std::string>> cases = {
        {"keygen"},
        {"keygen", "--out"},
        {"keygen", "--out", "a", "--out", "b"},
        {"keygen", "--out", "a", "stray"},
        {"keygen", "--output", "a"},
        {"publish"},
        publish,
        with(publish, {"--build", "0"}),
        with(publish, {"--build", "-3"}),
        with(publish, {"--build", "+3"}),
        with(publish, {"--build", "1.5"}),
        with(publish, {"--build", "1e3"}),
        with(publish, {"--build", "9223372036854775808"}),
        with(publish, {"--build", ""}),
        with(publish, {"--build", "1", "--protocol", "0"}),
        with(publish, {"--build", "1", "--minimum-launcher", "2"}),
        with(publish, {"--build", "1", "--force=yes"}),
        with(publish, {"--build", "1", "--frobnicate"}),
        {"install"},
        {"install", "--key", "k.xml", "--data", "d"},
        {"install", "--key", "k.xml", "--data", "d", "--base-url", "http://downloads.example/windows/"},
        {"install", "--key", "k.xml", "--data", "d", "--base-url", "https://downloads.example/game/"},
        {"install", "--key", "k.xml", "--data", "d", "--base-url", "ftp://127.0.0.1/windows/"},
        {"install", "--key", "k.xml", "--data", "d", "--base-url",
         "https://downloads.example/windows/?x=/windows/"},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        // The brackets make an empty argument visible: --build with "" shows as [--build] [].
        for (const std::string& a : arguments) shown += " [" + a + "]";
        ToolRun r = runTool(arguments, work);
        EXPECT_EQ(r.exitCode, 2) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
}

}  // namespace
