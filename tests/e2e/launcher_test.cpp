// The real VorKalimetLauncher.exe under Wine, on the suite's own X display (tests/e2e/with-display),
// against a download server on the port of the build's base address.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "platform/fs.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/fixture.h"
#include "update/installer.h"

namespace {

namespace stdfs = std::filesystem;
namespace fs = platform::fs;
using namespace std::chrono_literals;

// Has to match the class name the launcher registers: the window is looked up by it, both to find
// it and to check that it has gone.
constexpr wchar_t windowClass[] = L"VorKalimetVantle";
// Every error box is expected as boxStart, then the cause, then boxEnd, so the tests spell out the
// cause alone.
const std::string boxStart = "Could not start Vor Kalimet.\n\n";
const std::string boxEnd = "\n\nKeep VorKalimetData when replacing the launcher.";

// The port of the build's base address, which must be a loopback http address ending in "/windows/"
// for the download server to stand in for the publisher's; 0 otherwise.
int basePort() {
    const std::string url(settings::baseURL);
    const std::string prefix = "http://127.0.0.1:";
    // Checked before the subtraction below. The prefix ends in ':' and the ending starts with '/',
    // so they cannot overlap, and a URL that passes both is long enough for the length not to
    // wrap.
    if (!url.starts_with(prefix) || !url.ends_with("/windows/")) return 0;
    const std::string port = url.substr(prefix.size(), url.size() - prefix.size() - 9);
    // The digits are checked first because std::stoi throws on an empty string and would read
    // "80x" as 80.
    return port.empty() || port.find_first_not_of("0123456789") != std::string::npos ? 0 : std::stoi(port);
}

// A file that cannot be measured gives -1 instead of an exception, so a test can poll for a size
// before the file exists; -1 equals no size that a test waits for.
std::int64_t sizeOf(const std::string& path) {
    std::error_code error;
    const auto size = stdfs::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// The condition is tried before the clock is looked at, so it runs at least once, and once more
// after the last sleep. A condition that takes long can push the whole wait past `wait`.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Sleep(50);
    }
    return true;
}

// What the product file is, before it runs: a GUI program (no console), with its version
// resource, needing no DLL of the compiler's runtime.
TEST(Executable, IsAStaticGuiProgramWithItsVersionResource) {
    const std::string path = testsupport::hostPath(VK_LAUNCHER_EXE);
    const std::wstring wpath = e2e::utf16(path);
    // The API wants this out parameter but gives it no use; it sets it to zero.
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    // VerQueryValueW hands out pointers into this buffer and copies nothing, so `info` has to stay
    // alive and unchanged while `product` and `fixed` are in use.
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(wpath.c_str(), 0, size, info.data()));
    wchar_t* product = nullptr;
    UINT length = 0;
    // The block name is the language and the code page in hexadecimal: 0409 is US English and 04B0
    // is 1200, Unicode. A resource compiled under another pair is not found here.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                               reinterpret_cast<void**>(&product), &length));
    EXPECT_EQ(std::wstring(product), L"Vor Kalimet");
    // A development build says so wherever the file's properties are read.
    const std::wstring mark = e2e::utf16(VK_BUILD_MARK);
    if (testsupport::devKey()) {
        EXPECT_FALSE(mark.empty()) << "built with the development key, yet not marked";
    }
    // A string that is absent reads as empty, so a build without a mark passes whether it leaves
    // PrivateBuild and Comments out or stores them empty.
    auto text = [&](const wchar_t* name) {
        wchar_t* value = nullptr;
        UINT count = 0;
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &count))
            return std::wstring();
        return std::wstring(value);
    };
    // With the mark "dev" the description has to be "Vor Kalimet (dev)"; without a mark it is the
    // plain name, with no empty brackets.
    EXPECT_EQ(text(L"FileDescription"), mark.empty() ? L"Vor Kalimet" : L"Vor Kalimet (" + mark + L")");
    EXPECT_EQ(text(L"PrivateBuild"), mark);
    EXPECT_EQ(text(L"Comments"), mark);
    // The root block holds the fixed, language-independent part of the resource, whose numbers are
    // stored apart from the strings checked above.
    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Each half packs two 16-bit numbers, the higher one first: 0x00010000 is 1.0, and with a low
    // half of 0 the product version is 1.0.0.0.
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ((fixed->dwFileFlags & VS_FF_PRIVATEBUILD) != 0, !mark.empty());

    // The file is parsed as it lies on disk and is not loaded, so addresses in its headers have to
    // be turned into file offsets before use; e_lfanew already is one.
    const std::string image = gametest::readAll(path);
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    // This takes the image to be 64-bit. A 32-bit optional header is shorter and has its data
    // directories at another place.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // The imported DLLs' names, found through the section that holds the import directory.
    const IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    // Turns an address relative to the loaded image into a file offset. For a section loaded at
    // 0x5000 and stored at 0x3A00, the address 0x5040 becomes 0x40 + 0x3A00 = 0x3A40. An address
    // in no section gives 0.
    auto offset = [&](DWORD rva) -> std::size_t {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.Misc.VirtualSize) {
                return rva - s.VirtualAddress + s.PointerToRawData;
            }
        }
        return 0;
    };
    std::vector<std::string> dlls;
    // The import table carries no count; it ends with a zeroed descriptor, which the test on Name
    // catches.
    for (auto* d =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image.data() + offset(imports.VirtualAddress));
         d->Name != 0; ++d) {
        std::string name = image.data() + offset(d->Name);
        // DLL names do not depend on case in Windows, so they are lowered before the comparison.
        // The cast to unsigned char is needed because tolower is undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        dlls.push_back(name);
    }
    // Without this an import table read as empty would let the loop below pass with nothing
    // checked.
    EXPECT_FALSE(dlls.empty());
    for (const std::string& dll : dlls) {
        // Prefixes are compared because the full names carry suffixes that vary with the
        // toolchain, as in libgcc_s_seh-1.dll.
        EXPECT_FALSE(dll.starts_with("libstdc++") || dll.starts_with("libgcc") ||
                     dll.starts_with("libwinpthread") || dll.starts_with("zlib") || dll.starts_with("libz"))
            << dll;
    }
}

// Each test has its own copy of the launcher, and so a fresh data folder beside it.
class RealLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT leaves SetUp at once, and gtest then leaves out the test body
        // but still calls TearDown.
        if (!testsupport::devKey()) GTEST_SKIP() << "built with a given publisher key";
        port = basePort();
        ASSERT_NE(port, 0) << "the build's base address is no loopback http address: " << settings::baseURL;
        folder = testsupport::scratchFolder("launcher");
        exe = fs::join(folder, "VorKalimetLauncher.exe");
        stdfs::copy_file(testsupport::hostPath(VK_LAUNCHER_EXE), exe);
        root = fs::join(folder, "VorKalimetData");
        // The tests expect a first installation in slot a, and look there for the game and its
        // files.
        slot = update::paths::slotFolder(root, 'a');
        recordPath = fs::join(folder, "game-record.txt");
        // A launcher gets this process's environment as it is when it starts, so a test has to set
        // these variables before start(); later changes do not reach a running launcher.
        gametest::setVariable("VK_TEST_GAME_RECORD", recordPath);
        gametest::setVariable("VK_TEST_GAME_EXIT", "");
        gametest::setVariable("VK_TEST_GAME_HOLD", "");
    }
    void TearDown() override {
        // The environment belongs to the whole test process, so values left here would carry over
        // into the tests that run next.
        gametest::setVariable("VK_TEST_GAME_RECORD", "");
        gametest::setVariable("VK_TEST_GAME_EXIT", "");
        gametest::setVariable("VK_TEST_GAME_HOLD", "");
    }

    // Serves `release` on the base address's port.
    void serve(const testsupport::Published& release) {
        // The release is offered before the port opens, so the first connection that gets through
        // already finds it.
        server.offer(release);
        forwarder = std::make_unique<e2e::Forwarder>(port, server.scripted().port());
        ASSERT_EQ(forwarder->error(), "");
    }

    // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one. Callers assert on the result before they use it.
    std::optional<e2e::LauncherProcess> start() {
        std::string error;
        std::optional<e2e::LauncherProcess> started = e2e::LauncherProcess::start(exe, &error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    // The requests for one object, in order.
    std::vector<testsupport::ReceivedRequest> objectRequests(const std::string& content) {
        // An object's address is the hash of its content, so the content is enough to pick out its
        // requests from those for the release record and for other objects.
        std::vector<testsupport::ReceivedRequest> found;
        for (const auto& r : server.scripted().requests()) {
            if (r.target == "/windows/objects/" + testsupport::shaOf(content)) found.push_back(r);
        }
        return found;
    }

    int port = 0;
    std::string folder, exe, root, slot, recordPath;
    // Members are destroyed in reverse order, so the forwarder, declared after the server, closes
    // its connections and joins its threads while the server still exists.
    testsupport::DownloadServer server;
    std::unique_ptr<e2e::Forwarder> forwarder;
};

TEST_F(RealLauncher, FirstStartPassesTheDisplaySettingsTheSecondNoneAndBothExitZeroAfterTheGame) {
    std::optional<testsupport::Published> release = e2e::devRelease({{"Vor Kalimet.exe", e2e::gameBytes()}});
    ASSERT_TRUE(release);
    serve(*release);
    const std::string game = update::paths::gameExecutable(slot);
    // A lock file left by an earlier run is opened as it is, neither refused nor emptied.
    stdfs::create_directories(root);
    std::ofstream(update::paths::lock(root), std::ios::binary) << "left behind";

    // The game's exit code differs from 0 on purpose, and differs again in the second run: the
    // launcher has to report its own success and not pass the game's code on.
    gametest::setVariable("VK_TEST_GAME_EXIT", "5");
    std::optional<e2e::LauncherProcess> first = start();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->waitForExit(120s), DWORD{0});
    std::optional<gametest::GameRecord> record = gametest::readRecord(recordPath);
    ASSERT_TRUE(record) << "the game did not start";
    EXPECT_EQ(record->arguments, e2e::displayArguments);
    // The raw command line is compared as well as the split arguments, since splitting would hide
    // a difference in quoting. The quotes matter here because the game's path contains a space.
    EXPECT_EQ(record->commandLine, "\"" + game +
                                       "\" -screen-quality Medium -screen-width 1280 -screen-height 800 "
                                       "-screen-fullscreen 1");
    // Compares the folders themselves and not their spelling, so another form of the same path
    // passes.
    EXPECT_TRUE(stdfs::equivalent(record->workingFolder, slot)) << record->workingFolder;
    EXPECT_EQ(gametest::readAll(update::paths::marker(root)), "1");
    EXPECT_EQ(gametest::readAll(update::paths::lock(root)), "left behind");

    // With the first record gone, the one read below can only come from the second run.
    stdfs::remove(recordPath);
    gametest::setVariable("VK_TEST_GAME_EXIT", "7");
    std::optional<e2e::LauncherProcess> second = start();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->waitForExit(120s), DWORD{0});
    record = gametest::readRecord(recordPath);
    ASSERT_TRUE(record) << "the game did not start the second time";
    EXPECT_TRUE(record->arguments.empty());
    EXPECT_EQ(record->commandLine, "\"" + game + "\"");
    EXPECT_TRUE(stdfs::equivalent(record->workingFolder, slot)) << record->workingFolder;
}

TEST_F(RealLauncher, WithoutAServerTheErrorBoxTellsToConnectAndTheExitCodeIsOne) {
    // This test serves nothing. A stranger on the port would answer the launcher and lead it to
    // some other error, so that case is reported here, by name.
    ASSERT_FALSE(e2e::listening(port)) << "something listens on the base address's port " << port;
    std::optional<e2e::LauncherProcess> launcher = start();
    ASSERT_TRUE(launcher);
    std::optional<e2e::ErrorBox> box = e2e::waitForErrorBox(*launcher, 120s);
    ASSERT_TRUE(box) << "no error box";
    // The window is gone before the box shows, and the box holds the process until dismissed.
    EXPECT_EQ(launcher->findWindow(windowClass, nullptr), nullptr);
    EXPECT_TRUE(launcher->running());

    // The text is fixed up to the colon. The reason after it comes from the network layer, so the
    // checks ask for its presence and not its wording.
    const std::string cause =
        "connect to the internet to install: Get \"" + std::string(settings::baseURL) + "current.vk\": ";
    EXPECT_TRUE(box->text.starts_with(boxStart + cause)) << box->text;
    EXPECT_TRUE(box->text.ends_with(boxEnd)) << box->text;
    // The cause's own reason follows the colon.
    EXPECT_GT(box->text.size(), boxStart.size() + cause.size() + boxEnd.size()) << box->text;
    e2e::dismiss(*box);
    EXPECT_EQ(launcher->waitForExit(30s), DWORD{1});
    // No record means that no game was started on the way to the error.
    EXPECT_FALSE(stdfs::exists(recordPath));
}

TEST_F(RealLauncher, AFileWhereTheDataFolderBelongsShowsTheFileSystemsError) {
    // A plain file under the folder's name makes it impossible to create or open the folder. No
    // server is needed, since the launcher has to stop at this point.
    std::ofstream(root, std::ios::binary) << "not a folder";
    std::optional<e2e::LauncherProcess> launcher = start();
    ASSERT_TRUE(launcher);
    std::optional<e2e::ErrorBox> box = e2e::waitForErrorBox(*launcher, 60s);
    ASSERT_TRUE(box) << "no error box";
    EXPECT_TRUE(box->text.starts_with(boxStart)) << box->text;
    EXPECT_TRUE(box->text.ends_with(boxEnd)) << box->text;
    EXPECT_NE(box->text.find("VorKalimetData"), std::string::npos) << box->text;
    EXPECT_EQ(box->text.find("invalid installation directory"), std::string::npos) << box->text;
    e2e::dismiss(*box);
    EXPECT_EQ(launcher->waitForExit(30s), DWORD{1});
    // The file that was in the way has to be left as it was, neither replaced nor emptied.
    EXPECT_EQ(gametest::readAll(root), "not a folder");
}

TEST_F(RealLauncher, ASecondLauncherMeetsTheLockWhileTheFirstWaitsForTheGame) {
    std::optional<testsupport::Published> release = e2e::devRelease({{"Vor Kalimet.exe", e2e::gameBytes()}});
    ASSERT_TRUE(release);
    serve(*release);
    // The game keeps running until this file exists. That keeps the first launcher waiting for as
    // long as the test needs, until the file is created near the end.
    const std::string hold = fs::join(folder, "release-game");
    gametest::setVariable("VK_TEST_GAME_HOLD", hold);

    std::optional<e2e::LauncherProcess> first = start();
    ASSERT_TRUE(first);
    // The game writes its record when it runs, so the file's appearance is the sign that the
    // download and the installation are over.
    ASSERT_TRUE(waitUntil([&] { return stdfs::exists(recordPath); }, 120s)) << "the game did not start";
    // The first launcher now waits for the game, its window gone and the lock held.
    ASSERT_TRUE(waitUntil([&] { return first->findWindow(windowClass, nullptr) == nullptr; }, 30s));
    // Cleared so that a record found later proves that the second launcher started a game.
    stdfs::remove(recordPath);

    std::optional<e2e::LauncherProcess> second = start();
    ASSERT_TRUE(second);
    std::optional<e2e::ErrorBox> box = e2e::waitForErrorBox(*second, 60s);
    ASSERT_TRUE(box) << "no error box";
    // The whole text is compared. The reason is taken from the system by error code, so the check
    // does not depend on how this system words a sharing violation.
    EXPECT_EQ(box->text, boxStart + "close any other copy of Vor Kalimet and check folder permissions: " +
                             e2e::systemMessage(ERROR_SHARING_VIOLATION) + boxEnd);
    e2e::dismiss(*box);
    EXPECT_EQ(second->waitForExit(30s), DWORD{1});

    EXPECT_TRUE(first->running());
    EXPECT_FALSE(stdfs::exists(recordPath)) << "the second launcher started a game";
    // Creating the empty file is enough: the temporary stream opens and closes it within this
    // statement.
    std::ofstream(hold, std::ios::binary);
    EXPECT_EQ(first->waitForExit(60s), DWORD{0});
}

// An installed game, and a record server whose answer never gets past its head: the launcher gives
// up on the record at the head bound or at its 10-second limit, without Wine's reading of the head
// growing its memory meanwhile or afterwards, and starts the installed game offline.
struct HostileRecord {
    // Doubles as the suffix of the test's name, so it may hold letters, digits and underscores
    // only.
    const char* name;
    testsupport::Reply reply;
    // Without this gtest would print a parameter of this type as raw bytes in its messages.
    friend void PrintTo(const HostileRecord& h, std::ostream* out) { *out << h.name; }
};

class HostileRecordServer : public RealLauncher, public ::testing::WithParamInterface<HostileRecord> {};

TEST_P(HostileRecordServer, TheInstalledGameStartsWithinTwelveSecondsInUnder64MiB) {
    std::optional<testsupport::Published> release = e2e::devRelease({{"Vor Kalimet.exe", e2e::gameBytes()}});
    ASSERT_TRUE(release);
    // Puts a finished installation in place without a download. The slot letter here and the
    // content of "active" below have to agree, or the launcher is pointed at a slot without a
    // game.
    testsupport::writeSlot(root, 'a', *release);
    testsupport::writeAt(root, "active", "a");
    // The game holds the launcher, which waits for it, so that its memory can still be read.
    const std::string hold = fs::join(folder, "release-game");
    gametest::setVariable("VK_TEST_GAME_HOLD", hold);
    server.failIndex(GetParam().reply);
    serve(*release);

    // Taken before the process is created, so the 12 seconds cover the launcher's start, the
    // abandoned request of up to 10 seconds and the start of the game.
    const auto started = std::chrono::steady_clock::now();
    std::optional<e2e::LauncherProcess> launcher = start();
    ASSERT_TRUE(launcher);
    // Waits well beyond the limit, so that a game that starts late fails on the time measured
    // below and not as one that never started.
    ASSERT_TRUE(waitUntil([&] { return stdfs::exists(recordPath); }, 60s)) << "the game did not start";
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 12s);
    // One request means that the launcher did not try the record again after giving up, which
    // would also have used up the time.
    EXPECT_EQ(server.indexRequests(), 1);
    EXPECT_TRUE(server.objectRequests().empty());
    // Nothing is read on behind the given-up request while the game runs.
    const std::uint64_t atTheStart = launcher->peakMemory();
    // A peak never falls, so two readings two seconds apart show any growth past the earlier peak.
    // With 30 MiB at the first, the second has to stay below 34 MiB.
    Sleep(2000);
    const std::uint64_t peak = launcher->peakMemory();
    // peakMemory gives 0 when the system does not answer, and two zeros would pass both upper
    // bounds.
    EXPECT_GT(atTheStart, 0u);
    EXPECT_LT(peak, atTheStart + (std::uint64_t{4} << 20));
    EXPECT_LT(peak, std::uint64_t{64} << 20);

    std::ofstream(hold, std::ios::binary);
    EXPECT_EQ(launcher->waitForExit(60s), DWORD{0});
}

// The first answer sends its head without a pause and so runs into the size bound. The second
// sends one byte every 50 ms, about 200 bytes in 10 seconds, so there the time limit has to end
// it.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileRecordServer,
    ::testing::Values(HostileRecord{"HeadNeverEnds", testsupport::Reply::ok("x").withEndlessHead()},
                      HostileRecord{"HeadTrickledAByteAtATime",
                                    testsupport::Reply::ok("x").withEndlessHead().trickleHead(1, 50ms)}),
    [](const auto& info) { return std::string(info.param.name); });

// A release whose second file stalls on its first download at a byte count that puts the
// "Downloading" percentage at a known value.
class Download : public RealLauncher {
protected:
    void SetUp() override {
        RealLauncher::SetUp();
        // A skip or fatal failure in the base class's SetUp only returns from that function, so it
        // has to be looked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string gameFile = e2e::gameBytes();
        pack = e2e::noise(8 << 20, 7);
        const std::int64_t total = static_cast<std::int64_t>(gameFile.size() + pack.size());
        // The game comes first in the release; the stall leaves done = game + stalledAt.
        percent = static_cast<int>(gameFile.size() * 100 / total) + 20;
        // Adding 99 rounds up, to the smallest count that reaches the percentage. In the same
        // example 30% is 2,816,582.4 bytes, so 2,816,583 are needed, 1,816,583 of them from the
        // pack; one byte less would still show 29%.
        stalledAt = (percent * total + 99) / 100 - static_cast<std::int64_t>(gameFile.size());
        // The stall has to fall inside the pack, and the rounded percentage has to come out as
        // planned. A change in the size of the game or the pack that breaks this stops here and
        // not in a puzzling pixel check.
        ASSERT_GT(stalledAt, 0);
        ASSERT_LT(stalledAt, static_cast<std::int64_t>(pack.size()));
        ASSERT_EQ((static_cast<std::int64_t>(gameFile.size()) + stalledAt) * 100 / total, percent);

        std::optional<testsupport::Published> release =
            e2e::devRelease({{"Vor Kalimet.exe", gameFile}, {"data/pack.bin", pack}});
        ASSERT_TRUE(release);
        // The server's threads outlive this fixture's own members, so the hook owns what it uses.
        const std::string packSha = testsupport::shaOf(pack);
        auto first = std::make_shared<std::atomic<bool>>(true);
        server.onObject([first, packSha, content = pack, at = static_cast<std::size_t>(stalledAt)](
                            const testsupport::ReceivedRequest&,
                            const std::string& sha) -> std::optional<testsupport::Reply> {
            // The hash is compared first, so requests for other objects do not use up the flag.
            // exchange hands out true once even when requests arrive together; from then on the
            // server gives its normal answer and the download can be resumed.
            if (sha != packSha || !first->exchange(false)) return std::nullopt;
            return testsupport::Reply::ok(content).stallAfter(at);
        });
        serve(*release);
        partial = update::paths::partial(root, packSha);
    }

    std::string pack, partial;
    int percent = 0;
    std::int64_t stalledAt = 0;
};

// Coordinates count from the top left of the client area, and rgb is 0x00RRGGBB, as in
// Screen::pixels.
struct Sample {
    const char* what;
    int x, y;
    std::uint32_t rgb;
};

TEST_F(Download, TheWindowShowsHeadingStatusAndBarAtTheDownloadsPercentage) {
    // Xvfb draws the pointer into its screen: keep it off the window.
    SetCursorPos(0, 0);
    std::optional<e2e::LauncherProcess> launcher = start();
    ASSERT_TRUE(launcher);
    HWND window = launcher->waitForWindow(windowClass, L"Vor Kalimet", 60s);
    ASSERT_NE(window, nullptr) << "no window titled Vor Kalimet";

    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right - client.left, 600);
    EXPECT_EQ(client.bottom - client.top, 220);
    RECT outer{};
    GetWindowRect(window, &outer);
    RECT expected{0, 0, 600, 220};
    // Grows the client rectangle by the frame of these styles, without a menu. The left and top
    // edges turn negative, so the size is taken as a difference.
    AdjustWindowRect(&expected, WS_CAPTION | WS_SYSMENU, FALSE);
    const int width = expected.right - expected.left, height = expected.bottom - expected.top;
    EXPECT_EQ(outer.right - outer.left, width);
    EXPECT_EQ(outer.bottom - outer.top, height);
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);
    POINT origin{0, 0};
    // The screen file covers the whole display, so each client coordinate below is shifted by this
    // origin.
    ClientToScreen(window, &origin);

    // Written with red first, as Screen holds them; a Windows COLORREF has red in the lowest byte.
    const std::uint32_t background = 0x140E10, strip = 0x922119, heading = 0xF3E6CE, status = 0xD3AA6A,
                        track = 0x392827;
    // The bar is 500 pixels wide, from x = 50 to 549, so each percent takes 5. At 30% the edge is
    // 200: the fill ends at 199 and the track begins at 200.
    const int edge = 50 + 5 * percent;
    // Most points sit in pairs on either side of a border, so a shift by one pixel shows: the
    // strip ends at row 4, and the bar covers rows 165 to 171.
    const Sample samples[] = {
        {"background, top left below the strip", 0, 5, background},
        {"background, bottom right", 599, 219, background},
        {"background, left of the bar", 49, 168, background},
        {"background, above the bar", 450, 164, background},
        {"background, below the bar", 450, 172, background},
        {"top strip, left", 0, 0, strip},
        {"top strip, right", 599, 4, strip},
        {"track, its right end", 549, 171, track},
        {"track, just right of the fill", edge, 168, track},
        {"fill, its left end", 50, 165, status},
        {"fill, just left of its edge", edge - 1, 171, status},
    };

    const std::string screenPath = e2e::screenFile();
    ASSERT_FALSE(screenPath.empty()) << "KALIMET_E2E_SCREEN is not set: run through tests/e2e/with-display";
    std::optional<e2e::Screen> screen;
    std::string failures;
    // Each call reads the screen afresh, since the window may not be painted or the download may
    // still be running. `failures` therefore describes the last look alone.
    auto check = [&] {
        std::string error;
        screen = e2e::readScreen(screenPath, &error);
        if (!screen) {
            // An unreadable file counts as not matching yet, and waitUntil tries again. If it
            // stays so, `screen` is empty and no picture is written.
            failures = error;
            return false;
        }
        failures.clear();
        for (const Sample& s : samples) {
            const std::uint32_t got = screen->at(origin.x + s.x, origin.y + s.y);
            if (got != s.rgb) {
                char line[160];
                snprintf(line, sizeof line, "%s at (%d, %d): %06X, want %06X\n", s.what, s.x, s.y, got,
                         s.rgb);
                failures += line;
            }
        }
        // The heading and the status line are drawn, each only inside its own band.
        int headingInside = 0, headingOutside = 0, statusInside = 0;
        for (int y = 0; y < 220; ++y) {
            for (int x = 0; x < 600; ++x) {
                const std::uint32_t got = screen->at(origin.x + x, origin.y + y);
                if (got == heading) ++(y >= 34 && y < 94 ? headingInside : headingOutside);
                if (got == status && y >= 106 && y < 144) ++statusInside;
            }
        }
        if (headingInside == 0 || headingOutside != 0) failures += "heading not drawn in its band\n";
        if (statusInside == 0) failures += "status line not drawn\n";
        return failures.empty();
    };
    // The stall holds the download at the chosen percentage, so the picture has time to settle and
    // then stays as it is.
    const bool matched = waitUntil(check, 60s);

    const std::string artifacts = testsupport::hostPath(VK_E2E_ARTIFACTS);
    stdfs::create_directories(artifacts);
    // The window as the player saw it; a failed look is kept under its own name.
    const std::string kept =
        fs::join(artifacts, matched ? "window-downloading.png" : "window-downloading-failed.png");
    // Removes the picture an earlier run left under the other name, so the folder does not show
    // both outcomes at once.
    stdfs::remove(fs::join(artifacts, matched ? "window-downloading-failed.png" : "window-downloading.png"));
    if (screen) {
        e2e::writePng(kept, *screen, outer.left, outer.top, outer.right - outer.left,
                      outer.bottom - outer.top);
    }
    EXPECT_TRUE(matched) << "at " << percent << "%:\n" << failures;
    // The bytes on disk have to agree with the percentage that the window shows.
    EXPECT_EQ(sizeOf(partial), stalledAt);

    // Posted and not sent, so the test does not block on the window's handling of it.
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(launcher->waitForExit(15s), DWORD{0});
}

TEST_F(Download, ClosingTheWindowEndsAtOnceWithZeroAndTheNextStartResumes) {
    std::optional<e2e::LauncherProcess> launcher = start();
    ASSERT_TRUE(launcher);
    HWND window = launcher->waitForWindow(windowClass, L"Vor Kalimet", 60s);
    ASSERT_NE(window, nullptr);
    // Closing earlier would catch the download at an unknown size. Once the partial file has
    // reached the stall its size is fixed, and the offset expected in the second request is known.
    ASSERT_TRUE(waitUntil([&] { return sizeOf(partial) == stalledAt; }, 60s))
        << "partial: " << sizeOf(partial);

    // The worker is blocked in the stalled read: only an exit that does not wait for it is quick.
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(launcher->waitForExit(15s), DWORD{0});
    EXPECT_EQ(sizeOf(partial), stalledAt);
    // No slot may be marked as active while the installation is unfinished.
    EXPECT_FALSE(stdfs::exists(update::paths::active(root)));
    EXPECT_FALSE(stdfs::exists(recordPath));

    // Starts in the same folder against the same server, whose stall has been used up, so this run
    // can complete.
    std::optional<e2e::LauncherProcess> next = start();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->waitForExit(120s), DWORD{0});
    const std::vector<testsupport::ReceivedRequest> requests = objectRequests(pack);
    // The first request asks for the whole pack and the second for the rest from the byte after
    // the partial file: 1,816,583 bytes on disk give "bytes=1816583-".
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(stalledAt) + "-");
    // Compares the joined file with the original, since a correct Range header alone does not show
    // that the two pieces were put together at the right place.
    EXPECT_EQ(gametest::readAll(fs::join(fs::join(slot, "data"), "pack.bin")), pack);
    EXPECT_FALSE(stdfs::exists(partial));
    EXPECT_TRUE(stdfs::exists(recordPath)) << "the game did not start";
}

}  // namespace
#endif
