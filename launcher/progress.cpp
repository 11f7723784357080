#include "launcher/progress.h"

namespace launcher {

std::mutex statusLock;
std::string statusText = "Checking for updates";
std::int64_t statusPercent = 0;

void progress(const std::string& text, std::int64_t done, std::int64_t total) {
    const std::lock_guard<std::mutex> hold(statusLock);
    // Text and percentage change together, so a painter never sees one call's text beside
    // another call's bar.
    statusText = text;
    statusPercent = 0;
    if (total > 0) {
        statusPercent = done * 100 / total;
        statusText = text + "    " + std::to_string(statusPercent) + "%";
    }
}

}  // namespace launcher
