#pragma once
// The progress status: the one piece of state that the worker shares with the window. The
// worker writes it through `progress`; the painter copies it under `statusLock` on every paint.
#include <cstdint>
#include <mutex>
#include <string>

namespace launcher {

// Guards statusText and statusPercent, and nothing else. Hold it only to copy or to set them.
extern std::mutex statusLock;
// The line under the heading; "Checking for updates" until the first report.
extern std::string statusText;
// The bar's fill in percent: 0 to 100 in normal operation, never clamped.
extern std::int64_t statusPercent;

// Records a status line and its percentage (done × 100 / total, truncated) in one hold of the
// lock; a total of 0 or less shows the text alone with an empty bar. Serves as the installer's
// progress callback.
void progress(const std::string& text, std::int64_t done, std::int64_t total);

}  // namespace launcher
