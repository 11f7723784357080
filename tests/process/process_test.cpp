// Starting a real program (tests/process/child) and reading back what it was given.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/system_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace {

namespace fs = platform::fs;
namespace process = platform::process;
using testsupport::systemText;

// Copies a small child program under a name with a space in it, starts the copy through
// process::start and judges the start by the report the child writes about itself. The fixture
// makes the folders and the copy before a test body runs; readReport then turns the report into a
// Report that the expectations look into. The first argument given to the child is the path it
// reports to. Variables set in this process steer the child, so they have to exist before the
// start.
struct Report {
    std::map<std::string, std::string> fields;
    std::vector<std::string> arguments;
};

// The report is a run of items split by NUL bytes, which leaves arguments free to hold spaces,
// tabs and quotes. For example "arg=plain\0cwd=/w\0" gives arguments {"plain"} and fields["cwd"]
// "/w". An unreadable report fails the test here and comes back empty, so the lookups after it
// compare with "" and fail too.
Report readReport(const std::string& path) {
    Report report;
    base::Result<std::string> content = fs::readFile(path);
    EXPECT_TRUE(content.has_value()) << content.error().message();
    if (!content) return report;
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\0', start);
        // A last item without its NUL runs to the end of the content; start then lands past the
        // end and the loop stops.
        if (end == std::string::npos) end = content->size();
        std::string item = content->substr(start, end - start);
        std::size_t equals = item.find('=');
        // Only the first '=' splits, so an argument "a=b" survives whole. Without any '=' the
        // count is npos, which makes the whole item the key.
        std::string key = item.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (key == "arg") {
            // Arguments keep their order, repeats and empty values; a field that comes twice keeps
            // its last value.
            report.arguments.push_back(value);
        } else {
            report.fields[key] = value;
        }
        start = end + 1;
    }
    return report;
}

// An environment variable of this process for one test; the child inherits it.
class Variable {
public:
    Variable(std::string name, const std::string& value) : name_(std::move(name)) {
#ifdef _WIN32
        SetEnvironmentVariableA(name_.c_str(), value.c_str());
#else
        ::setenv(name_.c_str(), value.c_str(), 1);
#endif
    }
    // Removes the name instead of putting back an earlier value, so pick names that nothing else
    // in the test process relies on.
    ~Variable() {
#ifdef _WIN32
        SetEnvironmentVariableA(name_.c_str(), nullptr);
#else
        ::unsetenv(name_.c_str());
#endif
    }

private:
    std::string name_;
};

class ProcessStart : public ::testing::Test {
protected:
    // Member initializers have run by now, so the paths are ready. A failed ASSERT in SetUp keeps
    // the test body from running.
    void SetUp() override {
        // The game's own name holds a space, and so may the folders above it.
        ASSERT_TRUE(fs::createFolders(gameFolder).has_value());
        ASSERT_TRUE(fs::createFolders(workFolder).has_value());
        base::Result<std::string> image = fs::readFile(testsupport::hostPath(VK_PROCESS_CHILD));
        ASSERT_TRUE(image.has_value()) << image.error().message();
        base::Result<fs::File> copy = fs::open(program, fs::Mode::writeCreateTruncate);
        ASSERT_TRUE(copy.has_value()) << copy.error().message();
        ASSERT_TRUE(copy->write(image->data(), image->size()).has_value());
        // The copy must be closed before it is started: Linux refuses to execute a file that is
        // still open for writing (ETXTBSY).
        ASSERT_TRUE(copy->close().has_value());
#ifndef _WIN32
        // Copying the content does not carry over the permission bits, and exec needs an execute
        // bit.
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
#endif
    }

    // A failed start comes back as the error of the result, so a caller checks once for both the
    // start and the wait. On success the value is the child's exit code.
    base::Result<int> run(const std::vector<std::string>& arguments) {
        base::Result<process::Process> started = process::start(program, arguments, workFolder);
        if (!started) return base::fail(started.error());
        EXPECT_TRUE(started->valid());
        return started->wait();
    }

    // These initializers run in the order of declaration, and the later paths are built from the
    // earlier ones: keep folder first and gameFolder ahead of program.
    std::string folder = testsupport::scratchFolder("process");
    std::string gameFolder = fs::join(folder, "Vor Kalimet/game-a");
    std::string program = fs::join(gameFolder, "Vor Kalimet.exe");
    std::string workFolder = fs::join(folder, "Work Folder \xC3\xA9");
    std::string output = fs::join(folder, "report \xC3\xBC.bin");
};

TEST_F(ProcessStart, ChildGetsExactlyItsArgumentsWorkingFolderEnvironmentAndNullStreams) {
    const std::vector<std::string> arguments = {
        output,
        "plain",
        "with space",
        "",
        R"(quo"te)",
        R"(trailing\)",
        R"(back\slash)",
        R"(\\")",
        R"(a\\b c\\)",
        "tab\there",
        "\xC3\xBCnic\xC3\xB6"
        "de",
        "-screen-width",
        "1280",
    };
    // A code other than 0 shows that wait passes on the child's own result.
    Variable exitCode("VK_CHILD_EXIT", "42");
    base::Result<int> code = run(arguments);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 42);

    Report report = readReport(output);
    // The child lists its whole argument vector, which begins with the program path.
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(report.arguments, expected);
    EXPECT_EQ(report.fields["cwd"], workFolder);
    EXPECT_EQ(report.fields["stdin"], "null");
    EXPECT_EQ(report.fields["stdout"], "null");
    EXPECT_EQ(report.fields["stderr"], "null");
}

#ifdef _WIN32

// A handle that the child could use if it inherited it: the probe file's content tells.
class InheritableProbe {
public:
    explicit InheritableProbe(const std::string& path) {
        // TRUE is bInheritHandle: the handle goes to any child started with handle inheritance on.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        // 12 is the length of the marker without its closing NUL.
        WriteFile(handle_, "probe-marker", 12, &n, nullptr);
    }
    ~InheritableProbe() { CloseHandle(handle_); }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    // An inherited handle has the same value in the child, so the number can travel as text in the
    // environment.
    std::string value() const { return std::to_string(reinterpret_cast<std::intptr_t>(handle_)); }

private:
    HANDLE handle_;
};

TEST_F(ProcessStart, OnlyTheNullStreamsAreInherited) {
    InheritableProbe probe(fs::join(folder, "probe"));
    ASSERT_TRUE(probe.valid());
    Variable handle("VK_CHILD_PROBE_HANDLE", probe.value());

    // The probe works: a child that inherits every inheritable handle reads the marker.
    std::wstring line = L"\"" + std::wstring(program.begin(), program.end()) + L"\" \"" +
                        std::wstring(folder.begin(), folder.end()) + L"\\control\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION control{};
    // The first TRUE-valued flag after the two null attributes turns inheritance on.
    // CreateProcessW may write into the command line, hence the writable buffer of line.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &control));
    WaitForSingleObject(control.hProcess, INFINITE);
    CloseHandle(control.hThread);
    CloseHandle(control.hProcess);
    EXPECT_EQ(readReport(fs::join(folder, "control")).fields["probe"], "probe-marker");

    // The probe handle is still open and its number still in the environment, so the difference
    // from the control run comes from how process::start passes handles on.
    base::Result<int> code = run({output});
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(readReport(output).fields["probe"], "unusable");
}

#else

TEST_F(ProcessStart, NoDescriptorOfTheParentReachesTheChild) {
    // One opened the usual way (close-on-exec) and one that any exec would pass on.
    base::Result<fs::File> closeOnExec = fs::open(program, fs::Mode::readOnly);
    ASSERT_TRUE(closeOnExec.has_value());
    // Without O_CLOEXEC the descriptor stays open across exec unless the start closes it, so it
    // must still be open here when run is called.
    int inheritable = ::open(program.c_str(), O_RDONLY);
    ASSERT_GE(inheritable, 0);
    base::Result<int> code = run({output});
    ::close(inheritable);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(readReport(output).fields["descriptors"], "0,1,2");
}

#endif

TEST_F(ProcessStart, StartReturnsWhileTheChildRuns) {
    // The child waits for a file that only appears after start has returned; had start waited,
    // the child would give up after 20 seconds with exit code 101.
    std::string go = fs::join(folder, "go");
    Variable waitFor("VK_CHILD_WAIT_FOR", go);
    base::Result<process::Process> started = process::start(program, {output}, workFolder);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(fs::open(go, fs::Mode::writeCreateTruncate).has_value());
    base::Result<int> code = started->wait();
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 0);
    // A finished wait uses up the value: it is no longer valid, and a second wait is an error.
    EXPECT_FALSE(started->valid());
    EXPECT_FALSE(started->wait().has_value());
}

TEST_F(ProcessStart, FailuresArriveFromStartWithTheSystemsMessage) {
    std::string notAProgram = fs::join(folder, "notes.txt");
    ASSERT_TRUE(
        fs::open(notAProgram, fs::Mode::readWriteCreateTruncate).value().write("text", 4).has_value());
    struct Case {
        std::string name, program, folder;
        std::string op, path;
        bool notFound;
    };
    // A missing working folder differs by platform: Windows reports the start of the program,
    // elsewhere the chdir step names the folder itself and counts as not found.
    const std::vector<Case> cases = {
        {"missing program", fs::join(folder, "missing.exe"), workFolder, "start",
         fs::join(folder, "missing.exe"), true},
        {"not a program", notAProgram, workFolder, "start", notAProgram, false},
#ifdef _WIN32
        {"missing working folder", program, fs::join(folder, "absent"), "start", program, false},
#else
        {"missing working folder", program, fs::join(folder, "absent"), "chdir", fs::join(folder, "absent"),
         true},
#endif
    };
    for (const Case& c : cases) {
        base::Result<process::Process> started = process::start(c.program, {output}, c.folder);
        ASSERT_FALSE(started.has_value()) << c.name;
        const base::Error& error = started.error();
        EXPECT_TRUE(error.isPathError()) << c.name;
        EXPECT_EQ(error.op(), c.op) << c.name;
        EXPECT_EQ(error.path(), c.path) << c.name;
        EXPECT_EQ(error.message(), c.op + " " + c.path + ": " + systemText(error.code())) << c.name;
        EXPECT_EQ(base::isNotFound(error), c.notFound) << c.name << ": " << error.message();
    }
#ifndef _WIN32
    // Even root may not run a file without any execute bit.
    base::Result<process::Process> refused = process::start(notAProgram, {output}, workFolder);
    EXPECT_EQ(refused.error().code(), EACCES);
#endif
    // All the failed starts were given output as the report path, so a file there would mean that
    // a child ran.
    EXPECT_FALSE(fs::linkStatus(output).has_value()) << "a failed start ran something";
}

TEST(Process, EmptyAndMovedValuesCannotWait) {
    process::Process none;
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.wait().has_value());
    process::Process moved = std::move(none);
    EXPECT_FALSE(moved.valid());
}

}  // namespace
