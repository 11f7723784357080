#include "tests/support/memory.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <psapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

#ifdef _WIN32
PROCESS_MEMORY_COUNTERS counters() {
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return c;
}

std::int64_t peakBytes() { return static_cast<std::int64_t>(counters().PeakWorkingSetSize); }
void restartPeak() {}
#else
// A field of /proc/self/status, in bytes. Read without allocating, so that the sampling itself
// does not grow the heap (AddressSanitizer keeps freed blocks for a while).
std::int64_t statusField(const char* name) {
    char text[8192];
    int file = ::open("/proc/self/status", O_RDONLY);
    if (file < 0) return 0;
    ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (got <= 0) return 0;
    text[got] = '\0';
    const char* at = std::strstr(text, name);
    if (at == nullptr) return 0;
    return std::strtoll(at + std::strlen(name) + 1, nullptr, 10) * 1024;
}

std::int64_t peakBytes() { return statusField("VmHWM"); }
void restartPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
#endif

}  // namespace

std::int64_t residentBytes() {
#ifdef _WIN32
    return static_cast<std::int64_t>(counters().WorkingSetSize);
#else
    return statusField("VmRSS");
#endif
}

MemoryWatch::MemoryWatch() {
    restartPeak();
    baseline_ = residentBytes();
    highest_ = baseline_;
    // Under Windows the peak cannot start afresh: only a peak above the one before counts.
    const std::int64_t peakBefore = peakBytes();
    sampler_ = std::thread([this, peakBefore] {
        while (!stop_) {
            std::int64_t now = residentBytes();
            std::int64_t peak = peakBytes();
            if (peak > peakBefore) now = std::max(now, peak);
            std::int64_t seen = highest_;
            while (now > seen && !highest_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

MemoryWatch::~MemoryWatch() {
    stop_ = true;
    sampler_.join();
}

std::int64_t MemoryWatch::growth() const { return highest_ - baseline_; }

}  // namespace testsupport
