// Started by the process suite: child OUTPUT [ARGUMENTS...]. Writes to OUTPUT, as NUL-terminated
// "key=value" records, its own arguments, its working folder, what its standard streams are and
// which other handles of its parent it can reach; exits with $VK_CHILD_EXIT.
// With $VK_CHILD_WAIT_FOR set, it first waits (at most 20 s) until that file exists.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

// The NUL is added as a counted string, because a plain "\0" literal would append nothing. Neither
// arguments nor paths can contain a NUL, so values with line breaks or "=" in them stay whole.
std::string record(const std::string& key, const std::string& value) {
    return key + "=" + value + std::string(1, '\0');
}

#ifdef _WIN32

// The first call counts the bytes with the closing NUL: "abc" gives 4, so the string gets 3, and
// the second call's NUL lands on the string's own terminator. A count of 1 is an empty text with
// nothing left to convert.
std::string narrow(const wchar_t* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
    if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    return out;
}

// Splits the wide command line itself, because main's argv has gone through the process's code
// page and can lose characters. The strings live in the block that LocalFree releases, so they are
// copied first.
std::vector<std::string> argumentsOf() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(argv[i]));
    LocalFree(argv);
    return out;
}

std::string workingFolder() {
    wchar_t buffer[32768];
    GetCurrentDirectoryW(32768, buffer);
    return narrow(buffer);
}

// "null" stands for a character device, the type the system reports for NUL; files and pipes come
// out as "other".
std::string streamKind(DWORD which) {
    HANDLE stream = GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return "none";
    return GetFileType(stream) == FILE_TYPE_CHAR ? "null" : "other";
}

// The value of a handle the parent made inheritable: if it reaches this process, reading it
// gives the probe file's content.
std::string probe() {
    const char* value = std::getenv("VK_CHILD_PROBE_HANDLE");
    if (value == nullptr) return "none";
    // An inherited handle has the same value in the child as in the parent, so the number alone is
    // enough to reach it.
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::strtoll(value, nullptr, 10)));
    char buffer[64] = {};
    DWORD n = 0;
    // A zero offset makes the read start at the beginning of the file, wherever the position
    // shared with the parent stands.
    OVERLAPPED at{};
    if (!ReadFile(handle, buffer, sizeof buffer - 1, &n, &at)) return "unusable";
    return std::string(buffer, n);
}

void writeOutput(const std::string& path, const std::string& content) {
    // UTF-16 never needs more units than UTF-8 needs bytes, so the path's size plus the NUL is
    // enough room; the resize then cuts the name to what was written, without the NUL.
    std::wstring name(path.size() + 1, L'\0');
    name.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, name.data(), static_cast<int>(name.size())) - 1));
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(file);
}

bool fileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

#else

// Gives "?" when the path does not fit the buffer or cannot be found.
std::string workingFolder() {
    char buffer[4096] = {};
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?";
}

// Compares device numbers, so /dev/null is recognised however it was opened, while a terminal,
// also a character device, is "other". A closed descriptor fails fstat and gives "none".
std::string streamKind(int fd) {
    struct stat stream, null;
    if (fstat(fd, &stream) != 0) return "none";
    if (stat("/dev/null", &null) != 0) return "?";
    return S_ISCHR(stream.st_mode) && stream.st_rdev == null.st_rdev ? "null" : "other";
}

// Every descriptor open in this process, apart from the one that lists them.
std::string descriptors() {
    std::string out;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return "?";
    // Listing the folder takes a descriptor too, which would otherwise show up in every result.
    int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
        out += (out.empty() ? "" : ",") + name;
    }
    closedir(folder);
    return out;
}

void writeOutput(const std::string& path, const std::string& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

bool fileExists(const char* path) { return access(path, F_OK) == 0; }

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> arguments = argumentsOf();
    std::string content = record("stdin", streamKind(STD_INPUT_HANDLE)) +
                          record("stdout", streamKind(STD_OUTPUT_HANDLE)) +
                          record("stderr", streamKind(STD_ERROR_HANDLE)) + record("probe", probe());
#else
    // Gathered before the output file is opened, so that file's descriptor is not in the list.
    std::string content = record("descriptors", descriptors()) + record("stdin", streamKind(0)) +
                          record("stdout", streamKind(1)) + record("stderr", streamKind(2));
    std::vector<std::string> arguments(argv, argv + argc);
#endif
    // The first argument is the program itself, so OUTPUT is there only from two on. The records
    // below include both.
    if (arguments.size() < 2) return 100;
    // The wait comes before any output, so a run that gives up with 101 leaves OUTPUT untouched.
    if (const char* wanted = std::getenv("VK_CHILD_WAIT_FOR")) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fileExists(wanted)) {
            if (std::chrono::steady_clock::now() > deadline) return 101;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    content += record("cwd", workingFolder());
    for (const std::string& argument : arguments) content += record("arg", argument);
    writeOutput(arguments[1], content);
    const char* exitCode = std::getenv("VK_CHILD_EXIT");
    return exitCode != nullptr ? std::atoi(exitCode) : 0;
}
