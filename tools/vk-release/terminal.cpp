/*
 * Formats byte counts and keeps one progress line on standard error. Each draw starts with a
 * carriage return and covers the previous line, whose width is remembered between calls; clearing
 * blanks that same width, and destruction clears too. Nothing is drawn if standard error was no
 * terminal at construction.
 */
#include "tools/vk-release/terminal.h"

#include <algorithm>
#include <cstdio>

#include "platform/process.h"

namespace vkrelease {

namespace {

constexpr int barWidth = 30;
constexpr auto redrawInterval = std::chrono::milliseconds(100);

}  // namespace

bool standardErrorIsTerminal() { return platform::process::standardErrorIsTerminal(); }

std::string byteCount(std::int64_t bytes) {
    char text[64];
    const double value = static_cast<double>(bytes);
    // Units are decimal: 1500 gives "1.5 kB".
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    } else if (bytes < 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f kB", value / 1e3);
    } else if (bytes < 1000LL * 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
    }
    return text;
}

ProgressLine::ProgressLine() : active_(standardErrorIsTerminal()) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::show(std::string_view text, std::int64_t done, std::int64_t total) {
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool changed = text != text_;
    // With done and total both 0 this never returns early, so such calls redraw every time.
    if (!changed && done < total && now - last_ < redrawInterval) return;
    text_ = text;
    last_ = now;

    std::string line = text_;
    if (total > 0) {
        // Division rounds down: 1234 of 2900 gives 42 percent and 42 * 30 / 100 = 12 marks. The
        // cap at 100 keeps barWidth - filled from going negative.
        const std::int64_t percent = done >= total ? 100 : done * 100 / total;
        const int filled = static_cast<int>(percent * barWidth / 100);
        char head[32];
        std::snprintf(head, sizeof head, " %3lld%% [", static_cast<long long>(percent));
        // Pads short texts so that their bars start in the same column; longer texts are not cut.
        line.resize(std::max<std::size_t>(line.size(), 22), ' ');
        line += head;
        line += std::string(static_cast<std::size_t>(filled), '#');
        line += std::string(static_cast<std::size_t>(barWidth - filled), ' ');
        line += "] " + byteCount(done) + " / " + byteCount(total);
    }
    // Spaces over the rest of a longer previous line: no escape sequences, so any console works.
    const std::size_t width = line.size();
    if (width < width_) line += std::string(width_ - width, ' ');
    // Excludes the padding just added, which is already blank on screen.
    width_ = width;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
}

void ProgressLine::clear() {
    if (!active_ || width_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
    std::fflush(stderr);
    width_ = 0;
    text_.clear();
}

}  // namespace vkrelease
