#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/unicode.h"
#include "tests/support/env.h"

#ifndef _WIN32
#include <utf8proc.h>
#endif

// The generated tables checked against their sources: the committed file must be what the generator
// makes from the installed character database, and on Linux an independent library of the same
// Unicode version must give the same mappings for every code point. Both targets compile the one
// committed table, and case_test.cpp checks known answers on both.

namespace {

#ifndef _WIN32
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
#endif

TEST(Tables, CommittedTablesAreTheGeneratorsOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "the generator runs on the Linux host only";
#else
    const std::filesystem::path data = "/usr/share/unicode";
    for (const char* file : {"UnicodeData.txt", "CaseFolding.txt", "PropList.txt"}) {
        if (!std::filesystem::exists(data / file)) GTEST_SKIP() << "no " << (data / file).string();
    }
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    const std::filesystem::path source = testsupport::sourceDir();
    const std::filesystem::path output =
        std::filesystem::path(testsupport::scratchFolder("tables")) / "tables.cpp";
    const std::string command = "python3 '" + (source / "base/gen_unicode_tables.py").string() +
                                "' --data '" + data.string() + "' --output '" + output.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string generated = readFile(output);
    const std::string committed = readFile(source / "base/unicode_tables.cpp");
    ASSERT_FALSE(generated.empty());
    EXPECT_TRUE(generated == committed) << "base/unicode_tables.cpp is stale: run base/gen_unicode_tables.py";
#endif
}

#ifndef _WIN32

TEST(Tables, LinkedLibraryIsOfTheSameUnicodeVersion) {
    // The comparisons below only mean something against Unicode 15.0 data.
    EXPECT_STREQ(utf8proc_unicode_version(), "15.0.0");
}

// utf8proc_tolower gives the simple lower-case mapping (UnicodeData.txt field 13), the same
// property as ours and of the same version, so every code point must agree, surrogates and
// unassigned ones included (both leave them as they are).
TEST(Tables, SimpleLowerAgreesWithUtf8procOnEveryCodePoint) {
    int differences = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto theirs = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
        if (base::simpleLower(c) != theirs) {
            if (++differences <= 20) {
                ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << ": ours "
                              << static_cast<unsigned>(base::simpleLower(c)) << ", utf8proc "
                              << static_cast<unsigned>(theirs);
            }
        }
    }
    EXPECT_EQ(differences, 0);
}

// utf8proc folds by the full case folding (statuses C and F), so it is comparable with our simple
// folding (C and S) wherever its answer is a single code point: that is a C mapping, or no mapping,
// and a code point with an S mapping always has an F mapping, which gives more than one code point
// and is skipped.
TEST(Tables, SimpleFoldAgreesWithUtf8procWhereTheFullFoldingIsOneCodePoint) {
    int compared = 0;
    int differences = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        utf8proc_int32_t folded[8];
        int boundClass = 0;
        const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folded, 8,
                                                           UTF8PROC_CASEFOLD, &boundClass);
        if (n != 1) continue;
        ++compared;
        if (base::simpleFold(c) != static_cast<char32_t>(folded[0]) && ++differences <= 20) {
            ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << ": ours "
                          << static_cast<unsigned>(base::simpleFold(c)) << ", utf8proc "
                          << static_cast<unsigned>(folded[0]);
        }
    }
    EXPECT_EQ(differences, 0);
    // Nearly every code point has a one-code-point answer; only some hundred fold to several.
    EXPECT_GT(compared, 0x10F000);
}

#endif

}  // namespace
