/*
 * Drives a launcher under test from the outside on Windows: it starts the program, finds its
 * visible windows, reads and clicks away its error box, relays loopback TCP connections and turns
 * a screen dump into pixels or a PNG. A LauncherProcess owns the process handle, and the window
 * searches go through its process id, so windows of other programs never match. Waiting is done by
 * polling against a steady-clock deadline. A Forwarder runs one accepting thread and one thread
 * per connection, which share a stop flag and an end time. The Screen that readScreen decodes is
 * what writePng crops and encodes.
 */
#ifdef _WIN32
#include "tests/e2e/desktop.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the Winsock headers, which must come before windows.h.
#include <psapi.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/env.h"

namespace e2e {
namespace {

// A Winsock session for the life of the test program.
void startWinsock() {
    // The initialiser of a function-local static runs once, even if several threads arrive
    // together, so callers can simply call this before they use a socket.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Port and address go in network byte order: port 8080 (0x1F90) is stored as the bytes 1F 90. The
// port must fit 16 bits, since the cast drops the rest.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Question and answer in one struct, because EnumWindows hands its callback a single LPARAM. A
// null title accepts any title, and found stays null if nothing matches.
struct Search {
    DWORD process;
    const wchar_t* className;
    const wchar_t* title;
    HWND found;
};

// TRUE asks EnumWindows for the next window and FALSE ends the enumeration, so the first match in
// its order wins.
BOOL CALLBACK visit(HWND window, LPARAM parameter) {
    Search& search = *reinterpret_cast<Search*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search.process || !IsWindowVisible(window)) return TRUE;
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    if (std::wcscmp(name, search.className) != 0) return TRUE;
    if (search.title) {
        // Room for 255 characters and the terminator; a searched title has to be no longer than
        // that to compare equal.
        wchar_t title[256] = {};
        GetWindowTextW(window, title, 256);
        if (std::wcscmp(title, search.title) != 0) return TRUE;
    }
    search.found = window;
    return FALSE;
}

}  // namespace

// Converts in two passes, the first only measuring. The length is passed explicitly, so no
// terminator is counted: a single U+00E4 measures 2 and gives the bytes C3 A4. Empty text returns
// early because the API treats a length of 0 as an error.
std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

// The same two passes in the other direction. The size counts UTF-16 units, not characters: a
// four-byte UTF-8 sequence becomes a surrogate pair, so 2.
std::wstring utf16(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the cast of the
    // pointer's address and the LocalFree below. IGNORE_INSERTS is needed because some system
    // messages hold placeholders such as %1 and no arguments are given here.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) return "error " + std::to_string(code);
    std::wstring text(buffer, length);
    LocalFree(buffer);
    // System messages end in a line break, which would split the one-line errors built from this
    // text.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return utf8(text);
}

// --- The launcher's process --------------------------------------------------------------------

std::optional<LauncherProcess> LauncherProcess::start(const std::string& exe, std::string* error) {
    const std::wstring program = utf16(exe);
    // The quotes keep a path with spaces together as the first argument. CreateProcessW may write
    // into the command line, so it needs this modifiable string of its own.
    std::wstring commandLine = L"\"" + program + L"\"";
    // The program runs in its own folder, so exe must contain a separator; without one, the whole
    // name would be taken as the folder.
    const std::wstring folder = program.substr(0, program.find_last_of(L"\\/"));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &started)) {
        *error = "CreateProcessW " + exe + ": " + systemMessage(GetLastError());
        return std::nullopt;
    }
    // The thread handle is not needed and would leak. The process handle passes to the returned
    // object; while it is open, Windows does not reuse the process id, so window searches by id
    // stay correct.
    CloseHandle(started.hThread);
    return LauncherProcess(started.hProcess, started.dwProcessId);
}

LauncherProcess::LauncherProcess(LauncherProcess&& other) noexcept
    : process_(other.process_), id_(other.id_) {
    // Without this, the destructor of the moved-from object would terminate the process that the
    // new owner holds.
    other.process_ = nullptr;
}

LauncherProcess::~LauncherProcess() {
    if (!process_) return;
    if (running()) {
        TerminateProcess(process_, 255);
        // TerminateProcess only starts the ending, so this waits, for at most ten seconds, until
        // the process is really gone.
        WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
}

// A wait of zero only asks for the state. Unlike a look at the exit code, it cannot mistake a
// process that exited with 259 (STILL_ACTIVE) for a running one.
bool LauncherProcess::running() const { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

// Gives nullopt if the process is still running after the wait. The wait must not be negative: the
// cast would turn -1 ms into INFINITE.
std::optional<DWORD> LauncherProcess::waitForExit(std::chrono::milliseconds wait) const {
    if (WaitForSingleObject(process_, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
}

std::uint64_t LauncherProcess::peakMemory() const {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process_, &counters, sizeof counters)) return 0;
    return counters.PeakWorkingSetSize;
}

HWND LauncherProcess::findWindow(const wchar_t* className, const wchar_t* title) const {
    Search search{id_, className, title, nullptr};
    // EnumWindows returns only after the last callback, so a Search on the stack is enough.
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND LauncherProcess::waitForWindow(const wchar_t* className, const wchar_t* title,
                                    std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (HWND found = findWindow(className, title)) return found;
        // Checked after the search, so even a wait of zero looks once. A launcher that has exited
        // ends the wait early, as no window can come from it any more.
        if (std::chrono::steady_clock::now() > deadline || !running()) return nullptr;
        Sleep(50);
    }
}

std::optional<ErrorBox> waitForErrorBox(const LauncherProcess& launcher, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The class and caption of a message box; its text is the static control 0xFFFF.
        if (HWND dialog = launcher.findWindow(L"#32770", L"Vor Kalimet")) {
            wchar_t text[4096] = {};
            GetDlgItemTextW(dialog, 0xFFFF, text, 4096);
            // A box found while its text is still empty is not reported; the loop looks again
            // until there is text or the time is up.
            if (text[0] != L'\0') return ErrorBox{dialog, utf8(text)};
        }
        if (std::chrono::steady_clock::now() > deadline || !launcher.running()) return std::nullopt;
        Sleep(50);
    }
}

// The OK button: a WM_CLOSE would make the box return IDCANCEL under Wine.
void dismiss(const ErrorBox& box) {
    // The timeout and SMTO_ABORTIFHUNG keep a launcher that no longer handles messages from
    // blocking the test for good.
    SendMessageTimeoutW(GetDlgItem(box.dialog, IDOK), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
}

// --- Sockets -------------------------------------------------------------------------------------

bool listening(int port) {
    // The probe makes a real connection and closes it at once, so the server on that port sees a
    // client that sends nothing.
    startWinsock();
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = loopback(port);
    const bool connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    closesocket(probe);
    return connected;
}

// If the port cannot be taken, error_ says why, listener_ stays INVALID_SOCKET and no thread
// starts, so the destructor then has nothing to join or close.
Forwarder::Forwarder(int listenPort, int targetPort, std::chrono::seconds life)
    : targetPort_(targetPort), end_(std::chrono::steady_clock::now() + life), listener_(INVALID_SOCKET) {
    startWinsock();
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Must be set before bind. It keeps another socket from sharing the port through SO_REUSEADDR
    // and taking connections meant for this one.
    BOOL exclusive = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof(exclusive));
    const sockaddr_in address = loopback(listenPort);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        // The message is built before closesocket, which may overwrite the last error.
        error_ = "cannot listen on 127.0.0.1:" + std::to_string(listenPort) + ": " +
                 systemMessage(WSAGetLastError());
        closesocket(listener);
        return;
    }
    // Set before the thread starts, since acceptLoop reads it.
    listener_ = listener;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

Forwarder::~Forwarder() {
    stop_ = true;
    // The acceptor is joined first because it alone adds to relays_; after that the vector can be
    // walked without a lock.
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    for (std::thread& relay : relays_) relay.join();
}

// Polls rather than blocks, so that the stop flag and the life limit end every thread promptly.
void Forwarder::acceptLoop() {
    while (!stop_ && std::chrono::steady_clock::now() < end_) {
        // select overwrites the set with the sockets that are ready, so it is rebuilt on each
        // round. The tick is 100000 microseconds, so a stop is noticed after about a tenth of a
        // second.
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener_, &ready);
        timeval tick{0, 100000};
        if (select(0, &ready, nullptr, nullptr, &tick) <= 0) continue;
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        relays_.emplace_back([this, client] { relay(client); });
    }
}

// Takes over the client socket and closes it on every path, including when the target refuses the
// connection. One thread serves both directions, and the end of either side closes both.
void Forwarder::relay(std::uintptr_t clientSocket) {
    const SOCKET client = clientSocket;
    SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = loopback(targetPort_);
    if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        char buffer[64 * 1024];
        bool open = true;
        while (open && !stop_ && std::chrono::steady_clock::now() < end_) {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(client, &ready);
            FD_SET(server, &ready);
            timeval tick{0, 100000};
            if (select(0, &ready, nullptr, nullptr, &tick) <= 0) continue;
            for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
                // The first direction may have failed in this same round, so open is checked again
                // before the second is read.
                if (!open || !FD_ISSET(from, &ready)) continue;
                const int got = recv(from, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    open = false;
                    break;
                }
                // send may take only a part: of 65536 bytes with 40000 accepted, the next call
                // offers the remaining 25536. On an error open turns false and ends the loop, so
                // the -1 added to sent has no effect.
                for (int sent = 0; sent < got && open;) {
                    const int n = send(to, buffer + sent, got - sent, 0);
                    if (n <= 0) open = false;
                    sent += n;
                }
            }
        }
    }
    closesocket(server);
    closesocket(client);
}

// --- The screen ----------------------------------------------------------------------------------

std::string screenFile() {
    const char* path = std::getenv("KALIMET_E2E_SCREEN");
    // An unset and an empty variable both give an empty path.
    return path && *path ? testsupport::hostPath(path) : std::string();
}

std::optional<Screen> readScreen(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    // The header: 25 big-endian 32-bit fields, then the window name, then the colour map.
    auto field = [&](int index) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * index;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    // 25 fields of 4 bytes make 100, and the size is tested first because field does not check its
    // index. A file that cannot be opened yields no bytes and fails here too.
    if (bytes.size() < 100 || field(1) != 7) {
        *error = "not an XWD file: " + path;
        return std::nullopt;
    }
    const std::uint32_t headerSize = field(0), format = field(2), width = field(4), height = field(5),
                        byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12),
                        redMask = field(14), greenMask = field(15), blueMask = field(16), colours = field(19);
    // With this one layout settled, the loop below can pick colours by byte position instead of
    // applying the masks.
    if (format != 2 || bitsPerPixel != 32 || byteOrder != 0 || redMask != 0xFF0000 || greenMask != 0xFF00 ||
        blueMask != 0xFF) {
        *error = "unexpected XWD layout (want 32-bit ZPixmap, LSB first, 8-8-8 TrueColor)";
        return std::nullopt;
    }
    // The header size already includes the window name; each colour map entry takes 12 bytes. A
    // header of 104 bytes with 256 colours puts the pixels at 104 + 3072 = 3176.
    const std::size_t offset = headerSize + std::size_t{colours} * 12;
    if (bytes.size() < offset + std::size_t{bytesPerLine} * height) {
        *error = "XWD file shorter than its image";
        return std::nullopt;
    }
    Screen screen;
    screen.width = static_cast<int>(width);
    screen.height = static_cast<int>(height);
    screen.pixels.resize(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows are stepped by bytesPerLine, not by 4 * width, because a line may end in padding.
        const auto* row =
            reinterpret_cast<const unsigned char*>(bytes.data()) + offset + std::size_t{y} * bytesPerLine;
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned char* p = row + 4 * x;
            // The bytes lie as blue, green, red and one unused: 33 22 11 00 becomes 0x112233.
            screen.pixels[std::size_t{y} * width + x] =
                (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
        }
    }
    return screen;
}

namespace {

void appendBig32(std::string& out, std::uint32_t value) {
    // Most significant byte first, as PNG wants it: 0x01020304 is appended as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data; that is why the two
// are joined before crc32. The empty IEND chunk thus has length 0 but still a checksum.
void appendChunk(std::string& out, const char* type, const std::string& data) {
    appendBig32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    appendBig32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                      static_cast<uInt>(typed.size()))));
}

}  // namespace

// The rectangle may reach beyond the screen; pixels outside come out black, so the picture always
// has the size asked for. Each row takes 1 + 3 * width bytes before compression, so a 2 by 1
// picture has 7.
bool writePng(const std::string& path, const Screen& screen, int left, int top, int width, int height) {
    std::string raw;
    for (int y = top; y < top + height; ++y) {
        raw.push_back('\0');  // no filter
        for (int x = left; x < left + width; ++x) {
            const bool inside = x >= 0 && y >= 0 && x < screen.width && y < screen.height;
            const std::uint32_t pixel = inside ? screen.at(x, y) : 0;
            raw.push_back(static_cast<char>(pixel >> 16));
            raw.push_back(static_cast<char>(pixel >> 8));
            raw.push_back(static_cast<char>(pixel));
        }
    }
    // compressBound gives the worst case for the buffer; compress2 then replaces packedSize with
    // the real size, to which the string is cut before it goes into the chunk.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        return false;
    }
    packed.resize(packedSize);
    std::string header;
    appendBig32(header, static_cast<std::uint32_t>(width));
    appendBig32(header, static_cast<std::uint32_t>(height));
    // The explicit length is needed because the literal contains zero bytes, at the first of which
    // the string would otherwise end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", "");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << png;
    return static_cast<bool>(out);
}

}  // namespace e2e
#endif
