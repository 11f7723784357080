/*
 * Runs the release tool as a child process and checks what a caller sees: exit status, standard
 * output and standard error. The fixture writes the test key into a scratch folder before each
 * test; a test then writes a record beside it, starts the tool through run and compares the
 * captured text. Status 0 means a verified record, 1 a record or key that could not be read or was
 * refused, and 2 a wrong command line.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/env.h"
#include "tests/support/releases.h"

// vk-release verify as a program: exit status, its one line on success, and verify's own text as
// the last line of standard error on failure.

namespace {

// The tool writes text: a console program's line end on Windows.
#ifdef _WIN32
const std::string lineEnd = "\r\n";
#else
// Expected output is compared byte for byte, so the line end has to be the one the platform's text
// streams write.
const std::string lineEnd = "\n";
#endif

using ToolRun = testsupport::ProgramRun;

// Binary mode keeps the bytes as built; text mode on Windows would turn each line feed into two
// bytes, and a record is signed over exact bytes. The stream closes on return, so the file is
// complete before the tool starts.
void writeText(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Line ends at the very end are removed first, or the last line would come out empty: "a\r\nb\r\n"
// gives "b". Text of a single line comes back whole.
std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t at = text.find_last_of('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

class VkReleaseVerify : public ::testing::Test {
protected:
    std::string folder = testsupport::scratchFolder("vk-release");
    // Members are initialised in the order of declaration, so folder has to stay above keyPath.
    std::string keyPath = folder + "/key.xml";

    void SetUp() override { writeText(keyPath, testsupport::testKeyDocument()); }

    std::string record(const std::string& name, const std::string& bytes) {
        std::string path = folder + "/" + name;
        writeText(path, bytes);
        return path;
    }

    // Both outputs go to fixed names in the test's folder, so runs within one test have to follow
    // each other.
    ToolRun run(const std::vector<std::string>& arguments) {
        return testsupport::runToEnd(testsupport::hostPath(VK_RELEASE_TOOL), arguments,
                                     folder + "/stdout.txt", folder + "/stderr.txt");
    }
};

TEST_F(VkReleaseVerify, ValidRecordPrintsOneLine) {
    auto files = testsupport::sampleGame();
    std::int64_t total = 0;
    for (const auto& f : files) total += static_cast<std::int64_t>(f.content.size());
    std::string path = record(
        "current.vk", testsupport::signedRelease({.files = testsupport::entriesOf(files), .build = 17}));
    ToolRun r = run({"verify", "--key", keyPath, path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The byte count is the sum of the sample files' contents, added up above, and not the length
    // of the record.
    EXPECT_EQ(r.out,
              "vor-kalimet-windows-x64 build 17: 4 files, " + std::to_string(total) + " bytes" + lineEnd);
    EXPECT_EQ(r.err, "");
    // The key may come after the record.
    ToolRun swapped = run({"verify", path, "--key", keyPath});
    EXPECT_EQ(swapped.exitCode, 0) << swapped.err;
    EXPECT_EQ(swapped.out, r.out);
}

TEST_F(VkReleaseVerify, FailuresEndWithVerifysText) {
    const std::string body =
        testsupport::releaseBody({.files = {testsupport::sizedEntry("Vor Kalimet.exe", 3)}});
    // A space after the signed body breaks the signature. The body alone has no signature line, so
    // it fails earlier, as an envelope. The last record is signed and its one entry is valid, but
    // the game executable is not in it.
    const std::pair<std::string, std::string> cases[] = {
        {testsupport::envelope(body) + " ", "invalid publisher signature"},
        {body, "invalid release envelope"},
        {testsupport::envelope(testsupport::releaseBody(
             {.files = {testsupport::sizedEntry("Vor Kalimet.exe", 3)}, .minimumLauncher = 2})),
         "download the latest Vantle launcher from " + std::string(settings::publisherURL)},
        {testsupport::envelope(testsupport::releaseBody({.files = {testsupport::sizedEntry("a", 3)}})),
         "incomplete release"},
    };
    for (const auto& [bytes, message] : cases) {
        ToolRun r = run({"verify", "--key", keyPath, record("bad.vk", bytes)});
        EXPECT_EQ(r.exitCode, 1) << message;
        EXPECT_EQ(r.out, "") << message;
        // Only the last line has to be verify's text; the tool may print other lines before it.
        EXPECT_EQ(lastLine(r.err), message);
    }
}

TEST_F(VkReleaseVerify, UnreadableInputsFail) {
    std::string good = record(
        "good.vk", testsupport::signedRelease({.files = {testsupport::sizedEntry("Vor Kalimet.exe", 3)}}));
    ToolRun missingRecord = run({"verify", "--key", keyPath, folder + "/none.vk"});
    EXPECT_EQ(missingRecord.exitCode, 1);
    EXPECT_NE(missingRecord.err.find("none.vk"), std::string::npos) << missingRecord.err;
    ToolRun missingKey = run({"verify", "--key", folder + "/none.xml", good});
    EXPECT_EQ(missingKey.exitCode, 1);
    std::string badKey =
        record("bad.xml", "<RSAKeyValue><Modulus>AAAA</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>");
    // AAAA decodes to three bytes where a modulus needs 384, so the key document is refused
    // although the record is good.
    ToolRun wrongKey = run({"verify", "--key", badKey, good});
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_NE(wrongKey.err.find("bad publisher key"), std::string::npos) << wrongKey.err;
}

TEST_F(VkReleaseVerify, WrongArgumentsShowTheUsage) {
    // The content "x" is no valid record. Status 2 instead of 1 shows that the command line is
    // judged before the record counts.
    std::string good = record("good.vk", "x");
    const std::vector<std::string> cases[] = {
        {},
        {"verify"},
        {"verify", good},
        {"verify", "--key", keyPath},
        {"verify", "--key"},
        {"verify", "--key", keyPath, good, good},
        {"verify", "--key", keyPath, "--key", keyPath, good},
        {"verify", "--kee", keyPath, good},
        {"sign", good},
    };
    for (const auto& arguments : cases) {
        ToolRun r = run(arguments);
        // Joins the arguments so that a failed check shows which command line it was.
        std::string shown;
        for (const auto& a : arguments) shown += a + " ";
        EXPECT_EQ(r.exitCode, 2) << shown;
        EXPECT_NE(r.err.find("vk-release verify --key <key document> <record file>"), std::string::npos)
            << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

}  // namespace
