// A stand-in for the game: it records how it was started (its command line, arguments and
// working folder) to the file named by VK_TEST_GAME_RECORD, then, if VK_TEST_GAME_HOLD names a
// file, waits until that file exists, and exits with VK_TEST_GAME_EXIT (0 by default).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string commandLine(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    const wchar_t* line = GetCommandLineW();
    const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
    return text;
#else
    std::string text;
    for (int i = 0; i < argc; ++i) text += (i ? " " : "") + std::string(argv[i]);
    return text;
#endif
}

// Written whole under another name first, so that a test polling for the record never reads half.
void record(const std::string& path, int argc, char** argv) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "commandline=" << commandLine(argc, argv) << "\n";
        out << "cwd=" << std::filesystem::current_path().string() << "\n";
        for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, path, ignored);
}

// Gives up after two minutes, with its own exit code, so that a test that never releases it fails
// rather than hangs.
bool waitFor(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string path = variable("VK_TEST_GAME_RECORD"); !path.empty()) record(path, argc, argv);
    if (const std::string hold = variable("VK_TEST_GAME_HOLD"); !hold.empty() && !waitFor(hold)) return 99;
    const std::string code = variable("VK_TEST_GAME_EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
