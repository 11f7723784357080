#include "update/localpath.h"

#include <gtest/gtest.h>

#include <string>

#include "update/release.h"

// The local-path test on its own, as slot inspection uses it, and the path key.

namespace {

struct LocalCase {
    const char* path;
    bool local;
};

TEST(IsLocal, Rules) {
    const LocalCase cases[] = {
        {"a", true},
        {"data/a.pak", true},
        {"data\\a.pak", true},  // a separator, not a forbidden byte, for this test
        {".hidden", true},
        {"a/./b", true},
        {"./a", true},
        {"a/../b", true},
        {"a/..", true},
        {".", true},
        {"a//b", true},
        {"a/b/", true},
        {"...", true},
        {"..a", true},
        {"a..", true},
        {"", false},
        {"/a", false},
        {"\\a", false},
        {"//server/share", false},
        {"a:b", false},
        {"C:", false},
        {"C:\\a", false},
        {"a/b:c", false},
        {"..", false},
        {"../a", false},
        {"..\\a", false},
        {"a/../..", false},
        {"a/../../b", false},
        {"a\\..\\..\\b", false},
        {"./..", false},
        {"a/b/../../../c", false},
    };
    for (const LocalCase& c : cases) {
        EXPECT_EQ(update::isLocal(c.path), c.local) << "\"" << c.path << "\"";
    }
}

TEST(IsLocal, ReservedDeviceNames) {
    // Names reserved whatever the system says, and names that go on after a reserved part,
    // which Windows 10 (and Wine's RtlIsDosDeviceName_U) treats as devices too.
    const char* reserved[] = {
        "CON",         "con",         "Con",         "PRN",         "AUX",         "aux",
        "NUL",         "nul",         "COM1",        "com9",        "LPT1",        "lpt3",
        "LPT9",        "CONIN$",      "conin$",      "CONOUT$",     "coNOut$",     "COM\xC2\xB9",
        "com\xC2\xB2", "COM\xC2\xB3", "LPT\xC2\xB9", "lpt\xC2\xB2", "LPT\xC2\xB3", "NUL.txt",
        "con.txt",     "aux.tar.gz",  "lpt3 ",       "CON ",        "nul.",        "PRN.x.y",
    };
    for (const char* name : reserved) {
        EXPECT_TRUE(update::isReservedName(name)) << name;
        EXPECT_FALSE(update::isLocal(name)) << name;
        EXPECT_FALSE(update::isLocal(std::string("data/") + name)) << name;
        EXPECT_FALSE(update::isLocal(std::string(name) + "/data")) << name;
        EXPECT_FALSE(update::isLocal(std::string("data\\") + name + "\\x")) << name;
    }
    const char* ordinary[] = {
        "COM0",        "LPT0",         "COM10",           "lpt10", "COM",  "LPT",   "CONIN", "CONOUT",
        "CONOUT$$",    "console",      "con_x",           "x.con", "xcon", "aux-1", "nul_",  "auxiliary.txt",
        "COM\xC2\xB4", "COM\xC2\xB9x", "LPT\xE2\x81\xB4", " CON",  "CO N", "",
    };
    for (const char* name : ordinary) {
        EXPECT_FALSE(update::isReservedName(name)) << name;
        if (*name != '\0') {
            EXPECT_TRUE(update::isLocal(std::string("data/") + name)) << name;
        }
    }
}

TEST(CleanPath, LexicalCleaning) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b", "a/b"},   {"a//b", "a/b"},      {"a/./b", "a/b"},
        {"a/b/", "a/b"},  {"a/../b", "b"},      {"a/..", "."},
        {"", "."},        {".", "."},           {"..", ".."},
        {"../a", "../a"}, {"a/../..", ".."},    {"../../a/..", "../.."},
        {"a\\b", "a/b"},  {"a\\..\\b", "b"},    {"/a/../..", "/"},
        {"/..", "/"},     {"\\a\\b\\", "/a/b"}, {"a/b/c/../../d", "a/d"},
    };
    for (const auto& [path, cleaned] : cases) {
        EXPECT_EQ(update::cleanPath(path), cleaned) << path;
    }
}

TEST(PathKey, SimpleLowerCaseMapping) {
    const std::pair<const char*, const char*> cases[] = {
        {"Vor Kalimet.exe", "vor kalimet.exe"},
        {"DATA/Level.PAK", "data/level.pak"},
        {"\xC3\x84pfel", "\xC3\xA4pfel"},          // Ä
        {"\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x82"},  // Σ becomes σ, final ς stays
        {"\xE2\x84\xAA", "k"},                     // Kelvin sign
        {"\xC5\xBF", "\xC5\xBF"},                  // long s has no lower-case form of its own
        {"STRA\xC3\x9F"
         "E",
         "stra\xC3\x9F"
         "e"},                       // ß stays one character
        {"\xC4\xB0", "i"},           // İ maps to i by the simple mapping
        {"\xD0\x96", "\xD0\xB6"},    // Ж
        {"a\xFF", "a\xEF\xBF\xBD"},  // a bad byte is U+FFFD
    };
    for (const auto& [path, key] : cases) {
        EXPECT_EQ(update::pathKey(path), key) << path;
    }
}

}  // namespace
