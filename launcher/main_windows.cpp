// The Windows entry of the launcher: the window, its worker and the error box. The worker's
// `install` is portable (startup.h).
#include <windows.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/unicode.h"
#include "launcher/progress.h"
#include "launcher/startup.h"
#include "launcher/worker.h"
#include "platform/process.h"
#include "platform/win32/native.h"

namespace launcher {
namespace {

using platform::process::Process;

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

constexpr DWORD windowStyle = 0x00C80000;  // WS_CAPTION | WS_SYSMENU: a close button, no sizing
constexpr UINT WM_APP_DONE = 0x8001;       // WM_APP + 1: the worker has put its result
constexpr UINT_PTR repaintTimer = 1;
constexpr UINT repaintPeriod = 200;  // ms
constexpr LONG clientWidth = 600;
constexpr LONG clientHeight = 220;

// A text as NUL-terminated UTF-16 for one system call; the copy lives as long as this value,
// which as a temporary is until the call that receives get() has returned.
class Wide {
public:
    explicit Wide(std::optional<std::u16string> text) : text_(std::move(text)) {}
    // Null when the text held a NUL byte.
    const wchar_t* get() const { return text_ ? reinterpret_cast<const wchar_t*>(text_->c_str()) : nullptr; }

private:
    std::optional<std::u16string> text_;
};

Wide wide(std::string_view text) { return Wide(base::toUtf16(text)); }

base::Error lastError() { return platform::win32::systemError(GetLastError()); }

// The worker's outcome: the started game, or the error.
struct result {
    Process cmd;
    std::optional<base::Error> err;
};

// --- Painting -------------------------------------------------------------------------------

// The device context of the paint under way; fillBox and label draw into it. Painting happens
// only on the window's thread, inside `paint`.
HDC paintContext = nullptr;

void fillBox(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom, COLORREF colour) {
    const RECT rect{left, top, right, bottom};
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(paintContext, &rect, brush);
    DeleteObject(brush);
}

void label(const std::string& text, std::int32_t top, std::int32_t height, COLORREF colour) {
    // A positive height matches the font by its cell height.
    HFONT font = CreateFontW(height, 0, 0, 0, FW_SEMIBOLD, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             wide("Georgia").get());
    HGDIOBJ previous = SelectObject(paintContext, font);
    SetBkMode(paintContext, TRANSPARENT);
    SetTextColor(paintContext, colour);
    RECT rect{0, top, clientWidth, top + height + 12};
    const Wide line = wide(text);
    // No text that reaches here holds a NUL byte; should one ever, the line stays empty.
    if (line.get()) DrawTextW(paintContext, line.get(), -1, &rect, DT_CENTER | DT_SINGLELINE);
    SelectObject(paintContext, previous);
    DeleteObject(font);
}

// Ends the paint on every way out of `paint`.
class PaintScope {
public:
    explicit PaintScope(HWND window) : window_(window) { paintContext = BeginPaint(window_, &buffer_); }
    ~PaintScope() {
        EndPaint(window_, &buffer_);
        paintContext = nullptr;
    }
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;

private:
    HWND window_;
    PAINTSTRUCT buffer_{};
};

void paint(HWND window) {
    const PaintScope scope(window);
    std::string text;
    std::int64_t percent = 0;
    {
        // Copy and let go: drawing is slow next to the worker's reports.
        const std::lock_guard<std::mutex> hold(statusLock);
        percent = statusPercent;
        text = statusText;
    }
    // Every paint covers the whole client area, background first: the class has no brush.
    fillBox(0, 0, 600, 220, 0x00100E14);
    fillBox(0, 0, 600, 5, 0x00192192);
    label("VOR KALIMET", 34, 48, 0x00CEE6F3);
    label(text, 106, 26, 0x006AAAD3);
    fillBox(50, 165, 550, 172, 0x00272839);
    // Not clamped: a percentage above 100 runs past the track and is clipped by the window.
    const auto right = static_cast<std::int32_t>(50u + 5u * static_cast<std::uint32_t>(percent));
    fillBox(50, 165, right, 172, 0x006AAAD3);
}

// --- The window ------------------------------------------------------------------------------

LRESULT CALLBACK handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT:
            paint(window);
            return 0;
        case WM_CLOSE:
            // The order of writes of the update makes a cut-off at any point safe, and the
            // next start carries on; so there is nothing to wait for.
            ExitProcess(0);
        case WM_TIMER:
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        case WM_APP_DONE:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Destroys the window on every way out of `show` once it exists.
class WindowScope {
public:
    explicit WindowScope(HWND window) : window_(window) {}
    ~WindowScope() { DestroyWindow(window_); }
    WindowScope(const WindowScope&) = delete;
    WindowScope& operator=(const WindowScope&) = delete;

private:
    HWND window_;
};

// The quotient toward minus infinity, so that a window wider than the screen overhangs it
// evenly on both sides.
std::int32_t halfDown(std::int32_t value) { return (value - (value < 0 ? 1 : 0)) / 2; }

base::Result<Process> show(const Work& work) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const Wide className = wide("VorKalimetVantle");
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = handle;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.lpszClassName = className.get();
    const ATOM atom = RegisterClassW(&windowClass);
    if (atom == 0) return base::fail(lastError());

    RECT rect{0, 0, clientWidth, clientHeight};
    AdjustWindowRect(&rect, windowStyle, FALSE);
    const std::int32_t width = rect.right - rect.left;
    const std::int32_t height = rect.bottom - rect.top;
    const std::int32_t x = halfDown(GetSystemMetrics(SM_CXSCREEN) - width);
    const std::int32_t y = halfDown(GetSystemMetrics(SM_CYSCREEN) - height);

    const Wide title = wide("Vor Kalimet");
    HWND window = CreateWindowExW(0, MAKEINTATOM(atom), title.get(), windowStyle, x, y, width, height,
                                  nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return base::fail(lastError());
    const WindowScope destroy(window);
    ShowWindow(window, SW_SHOW);
    SetTimer(window, repaintTimer, repaintPeriod, nullptr);

    // One put, one take. The worker is never joined: it may still be posting after `show` has
    // returned, so the queue is shared with it rather than owned by this frame.
    auto queue = std::make_shared<std::promise<result>>();
    std::future<result> taken = queue->get_future();
    try {
        std::thread([work, queue, window] {
            base::Result<Process> outcome = outcomeOf(work);
            result done;
            if (outcome) {
                done.cmd = std::move(*outcome);
            } else {
                done.err = outcome.error();
            }
            queue->set_value(std::move(done));
            PostMessageW(window, WM_APP_DONE, 0, 0);
        }).detach();
    } catch (...) {
        // No worker (no thread, or no memory for one): the error box says why, rather than an
        // unhandled exception.
        return base::fail(currentException());
    }

    MSG message{};
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1) return base::fail(lastError());
        if (got == 0) break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    result done = taken.get();
    if (done.err) return base::fail(*done.err);
    return std::move(done.cmd);
}

// --- The error box --------------------------------------------------------------------------

void showError(const base::Error& error) {
    // An error text can carry bytes from the server (a status line); a NUL among them would
    // leave the box empty, so it is shown as U+FFFD instead.
    std::string cause;
    for (const char c : error.message()) {
        if (c == '\0') {
            cause += "\xEF\xBF\xBD";
        } else {
            cause += c;
        }
    }
    const std::string message =
        "Could not start Vor Kalimet.\n\n" + cause + "\n\nKeep VorKalimetData when replacing the launcher.";
    MessageBoxW(nullptr, wide(message).get(), wide("Vor Kalimet").get(), MB_ICONERROR | MB_OK);
}

}  // namespace
}  // namespace launcher

// The initial thread runs the window, the error box and the wait for the game from start to end;
// the worker of `show` runs everything else.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    base::Result<platform::process::Process> game = launcher::show(launcher::install);
    if (!game) {
        launcher::showError(game.error());
        // Not a return from main: the worker may still run, and must not meet static destructors.
        ExitProcess(1);
    }
    (void)game->wait();
    return 0;
}
