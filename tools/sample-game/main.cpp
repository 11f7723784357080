// The sample game "Vor Kalimet.exe" of the demo: a window that shows how the launcher started it
// (its command line, its working folder and the build that the release put beside it) for a few
// seconds, then exit code 0. When KALIMET_SAMPLE_GAME_LOG names a file, one line per start is
// appended to it, so that the demo can tell that the game really ran, and which build.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr UINT_PTR tickTimer = 1;
constexpr int shownSeconds = 5;
constexpr int clientWidth = 720;
constexpr int clientHeight = 340;

// State shared by the window procedure and paint. wWinMain fills the three strings once before the
// window exists; afterwards only the countdown changes.
int secondsLeft = shownSeconds;
std::wstring commandLine;
std::wstring workingFolder;
std::wstring build;

// The first call returns the size with the terminating null, the second the length without it, so
// the resize cuts off the spare character.
std::wstring currentFolder() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring folder(size, L'\0');
    DWORD length = GetCurrentDirectoryW(size, folder.data());
    folder.resize(length);
    return folder;
}

// build.txt lies in the game's own folder, which the launcher makes the working folder.
std::wstring buildOfRelease() {
    // The name is relative, so a start from another working folder without such a file shows
    // "unknown".
    HANDLE file =
        CreateFileW(L"build.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return L"unknown";
    // At most 63 bytes are read; longer text is cut.
    char text[64] = {};
    DWORD got = 0;
    ReadFile(file, text, sizeof text - 1, &got, nullptr);
    CloseHandle(file);
    std::wstring out;
    // Stops at the first control character, so "42\r\n" gives "42". An empty file, or one that
    // begins with a line break, counts as "unknown".
    for (DWORD i = 0; i < got && text[i] >= ' '; ++i) out += static_cast<wchar_t>(text[i]);
    return out.empty() ? L"unknown" : out;
}

// Converts in two calls, the first of which only measures. The length is passed explicitly, so no
// terminating null is counted or written. For empty text the function returns 0 and the result is
// empty.
std::string utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

void appendToLog() {
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetEnvironmentVariableW(L"KALIMET_SAMPLE_GAME_LOG", path, MAX_PATH * 4);
    // 0 means that the variable is unset or empty. A value too long for the buffer returns the
    // size it needs, which is at least the buffer's size.
    if (length == 0 || length >= MAX_PATH * 4) return;
    // Append access puts each write at the end of the file, and OPEN_ALWAYS creates the file on
    // the first start. If it cannot be opened, the game runs on without a log line.
    HANDLE log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return;
    const std::string line =
        "build=" + utf8(build) + " cwd=" + utf8(workingFolder) + " commandline=" + utf8(commandLine) + "\n";
    DWORD written = 0;
    WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(log);
}

// Draws the whole window anew from the shared state. BeginPaint and EndPaint must enclose the
// drawing: they mark the area as painted, and without them Windows would keep sending WM_PAINT.
void paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client;
    GetClientRect(window, &client);
    HBRUSH background = CreateSolidBrush(RGB(24, 28, 40));
    // The window class has no background brush and the timer invalidates without erasing, so this
    // fill is what removes the previous countdown text.
    FillRect(dc, &client, background);
    DeleteObject(background);
    SetBkMode(dc, TRANSPARENT);

    HFONT heading =
        CreateFontW(-30, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Georgia");
    HFONT body =
        CreateFontW(-15, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    // The former font is kept and selected again at the end, because a font must not be deleted
    // while it is selected into a device context.
    HGDIOBJ old = SelectObject(dc, heading);
    SetTextColor(dc, RGB(236, 200, 120));
    RECT line{24, 20, client.right - 24, 60};
    std::wstring title = L"Vor Kalimet \x2014 build " + build;
    DrawTextW(dc, title.c_str(), -1, &line, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);

    SelectObject(dc, body);
    SetTextColor(dc, RGB(220, 224, 232));
    const std::wstring rows[] = {
        L"Command line:",
        commandLine,
        L"Working folder:",
        workingFolder,
        L"Closing by itself in " + std::to_wstring(secondsLeft) + L" s",
    };
    // A label takes one line; a value up to three, for long paths.
    int top = 76;
    // The rows start at 76, 98, 158, 180 and 240, and the last ends at 300, within the client
    // height of 340. A further row needs a taller window. DT_NOPREFIX keeps an ampersand in a path
    // from turning into an underline.
    for (const std::wstring& row : rows) {
        const int height = row.ends_with(L":") ? 22 : 60;
        RECT r{24, top, client.right - 24, top + height};
        DrawTextW(dc, row.c_str(), -1, &r, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS);
        top += height;
    }
    SelectObject(dc, old);
    DeleteObject(heading);
    DeleteObject(body);
    EndPaint(window, &ps);
}

LRESULT CALLBACK handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            // With five seconds, the first four ticks repaint with 4, 3, 2 and 1, and the fifth
            // closes the window.
            if (--secondsLeft <= 0) {
                DestroyWindow(window);
            } else {
                InvalidateRect(window, nullptr, FALSE);
            }
            return 0;
        case WM_PAINT:
            paint(window);
            return 0;
        // Reached both when the time is up and when the player closes the window; the quit message
        // ends the loop in wWinMain.
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    // These three come before appendToLog, which writes them. The log line is written before the
    // window is made, so a start is recorded even if the window then fails.
    commandLine = GetCommandLineW();
    workingFolder = currentFolder();
    build = buildOfRelease();
    appendToLog();

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = handle;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = L"VorKalimetSampleGame";
    if (!RegisterClassExW(&windowClass)) return 1;

    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // The constants give the client area. The call grows the rectangle by border and caption,
    // which makes left and top negative, so the window size must be taken as a difference.
    RECT frame{0, 0, clientWidth, clientHeight};
    AdjustWindowRect(&frame, style, FALSE);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Vor Kalimet (sample game)", style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                  frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    ShowWindow(window, show);
    UpdateWindow(window);
    SetTimer(window, tickTimer, 1000, nullptr);

    MSG message;
    // GetMessageW returns 0 for the quit message and -1 on an error; the comparison ends the loop
    // on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
