#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "base/settings.h"
#include "base/unicode.h"
#include "tests/support/env.h"
#include "tests/support/releases.h"

// vk-release verify as a program: exit status, its one line on success, and verify's own text as
// the last line of standard error on failure.

namespace {

// The tool writes text: a console program's line end on Windows.
#ifdef _WIN32
const std::string lineEnd = "\r\n";
#else
const std::string lineEnd = "\n";
#endif

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t at = text.find_last_of('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

class VkReleaseVerify : public ::testing::Test {
protected:
    std::string folder = testsupport::scratchFolder("vk-release");
    std::string keyPath = folder + "/key.xml";

    void SetUp() override { writeText(keyPath, testsupport::testKeyDocument()); }

    std::string record(const std::string& name, const std::string& bytes) {
        std::string path = folder + "/" + name;
        writeText(path, bytes);
        return path;
    }

    ToolRun run(const std::vector<std::string>& arguments) {
        const std::string tool = testsupport::hostPath(VK_RELEASE_TOOL);
        const std::string outPath = folder + "/stdout.txt";
        const std::string errPath = folder + "/stderr.txt";
        ToolRun result;
#ifdef _WIN32
        std::string line = "\"" + tool + "\"";
        for (const std::string& a : arguments) line += " \"" + a + "\"";
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        auto create = [&](const std::string& path) {
            return CreateFileW(reinterpret_cast<LPCWSTR>(base::toUtf16(path)->c_str()), GENERIC_WRITE,
                               FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        HANDLE out = create(outPath);
        HANDLE err = create(errPath);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION info{};
        std::u16string wideLine = *base::toUtf16(line);
        BOOL started = CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(wideLine.data()), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &info);
        CloseHandle(out);
        CloseHandle(err);
        EXPECT_TRUE(started) << GetLastError();
        if (!started) return result;
        WaitForSingleObject(info.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        result.exitCode = static_cast<int>(code);
#else
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        if (rc != 0) return result;
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
        result.out = slurp(outPath);
        result.err = slurp(errPath);
        return result;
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
    ToolRun wrongKey = run({"verify", "--key", badKey, good});
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_NE(wrongKey.err.find("bad publisher key"), std::string::npos) << wrongKey.err;
}

TEST_F(VkReleaseVerify, WrongArgumentsShowTheUsage) {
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
        std::string shown;
        for (const auto& a : arguments) shown += a + " ";
        EXPECT_EQ(r.exitCode, 2) << shown;
        EXPECT_NE(r.err.find("vk-release verify --key <key document> <record file>"), std::string::npos)
            << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

}  // namespace
