#pragma once
// A progress line on standard error, drawn only when standard error is a terminal, so that logs
// and pipes get the plain messages alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vkrelease {

bool standardErrorIsTerminal();

// "Hashing   42% [############                ] 1,234 / 2,900 MB", redrawn in place.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Redraws at most ten times a second, but at once when the text changes or the bar is full.
    // A total of 0 or less shows the text alone.
    void show(std::string_view text, std::int64_t done, std::int64_t total);
    // Erases the line, so that the next message starts on a clean line.
    void clear();

private:
    bool active_;
    std::string text_;
    std::size_t width_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// A byte count for people: "512 bytes", "3.4 MB", "1.20 GB".
std::string byteCount(std::int64_t bytes);

}  // namespace vkrelease
