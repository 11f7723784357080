#pragma once
// Windows-only helpers of the end-to-end suite: a running copy of the launcher, its windows and
// its error box, the screen of the suite's own X display, and a loopback port forwarder.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A started VorKalimetLauncher.exe; a copy that is still running when this goes is terminated, so
// that a failing test leaves nothing behind.
class LauncherProcess {
public:
    // Starts `exe` in its own folder with this process's environment and no inherited handle.
    static std::optional<LauncherProcess> start(const std::string& exe, std::string* error);
    LauncherProcess(LauncherProcess&& other) noexcept;
    LauncherProcess& operator=(LauncherProcess&&) = delete;
    ~LauncherProcess();

    DWORD id() const { return id_; }
    bool running() const;
    // The exit code, or none when the process is still running after `wait`.
    std::optional<DWORD> waitForExit(std::chrono::milliseconds wait) const;
    // A visible top-level window of this process with that class (and title, when given), polled
    // for up to `wait`; null when none appeared.
    HWND waitForWindow(const wchar_t* className, const wchar_t* title, std::chrono::milliseconds wait) const;
    HWND findWindow(const wchar_t* className, const wchar_t* title) const;
    // The most memory the process has held so far (its peak working set), in bytes; 0 when the
    // system does not say.
    std::uint64_t peakMemory() const;

private:
    LauncherProcess(HANDLE process, DWORD id) : process_(process), id_(id) {}
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};

// The launcher's error box: the dialog and its text, read back from its static control.
struct ErrorBox {
    HWND dialog;
    std::string text;
};
// Polls for the box of `launcher` for up to `wait`; none when it did not appear.
std::optional<ErrorBox> waitForErrorBox(const LauncherProcess& launcher, std::chrono::milliseconds wait);
// Presses its OK button, as the player would.
void dismiss(const ErrorBox& box);

// The system's message for an error code, as the launcher formats it (no line end).
std::string systemMessage(DWORD code);

std::string utf8(const std::wstring& text);
std::wstring utf16(const std::string& text);

// True when something accepts connections on 127.0.0.1:port.
bool listening(int port);

// Accepts connections on 127.0.0.1:listenPort and relays each, both ways, to 127.0.0.1:targetPort:
// the launcher's server address is fixed at build time, and the test servers take any free port.
// Stops by itself after `life`; the destructor closes every connection and joins.
class Forwarder {
public:
    Forwarder(int listenPort, int targetPort, std::chrono::seconds life = std::chrono::minutes(5));
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;
    // Empty when listening; otherwise why not.
    const std::string& error() const { return error_; }

private:
    void acceptLoop();
    void relay(std::uintptr_t client);
    int targetPort_;
    std::chrono::steady_clock::time_point end_;
    std::uintptr_t listener_;
    std::atomic<bool> stop_{false};
    std::string error_;
    std::thread acceptor_;
    std::vector<std::thread> relays_;
};

// The screen of the suite's X display, from the framebuffer file that Xvfb keeps in XWD form.
struct Screen {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row by row
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
// The framebuffer file's path (KALIMET_E2E_SCREEN, set by tests/e2e/with-display), or empty.
std::string screenFile();
std::optional<Screen> readScreen(const std::string& path, std::string* error);
// Writes the part (left, top, width, height) of the screen as an RGB PNG.
bool writePng(const std::string& path, const Screen& screen, int left, int top, int width, int height);

}  // namespace e2e
#endif
