// The verification pass: every file of the release is hashed where the active slot holds it, on
// helper threads ahead of the worker, and decided in release order.
#include "update/verification.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "update/installer.h"
#include "update/release.h"

namespace update {

namespace fs = platform::fs;

AheadMatcher::AheadMatcher(const std::vector<entry>& files, const std::string& folder, unsigned helpers,
                           const StartHelper& start)
    : files_(files), folder_(folder) {
    results_.assign(files.size(), pending);
    const std::size_t wanted = std::min<std::size_t>(helpers, files.size());
    // Room for every helper before the first starts: a vector that grew, and failed to, while a
    // helper ran would destroy that running thread and end the process.
    try {
        helpers_.reserve(wanted);
        while (helpers_.size() < wanted) helpers_.push_back(start([this] { help(); }));
    } catch (const std::system_error&) {
        // the helpers made so far do the work, or the worker alone
    } catch (const std::bad_alloc&) {
    }
}

AheadMatcher::AheadMatcher(const std::vector<entry>& files, const std::string& folder)
    : AheadMatcher(files, folder, helperCount(),
                   [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

AheadMatcher::~AheadMatcher() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

// Two per helper keep every helper busy with large files; small files go out by the hundred, so
// that helpers and worker rarely wait for each other; a bound in bytes keeps the reports from
// running far ahead of the hashing.
bool AheadMatcher::mayHandOut(std::size_t count, std::int64_t bytes) const {
    constexpr std::size_t mostFiles = 256;
    constexpr std::int64_t mostBytes = std::int64_t{32} << 20;
    return count < 2 * helpers_.size() || (count < mostFiles && bytes < mostBytes);
}

void AheadMatcher::handOut() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++handedOut_;
        wake = idle_ > 0;
    }
    if (wake) work_.notify_one();
}

bool AheadMatcher::matched(std::size_t index) {
    std::unique_lock<std::mutex> hold(lock_);
    if (results_[index] == pending) {
        awaited_ = index;
        done_.wait(hold, [&] { return results_[index] != pending; });
        awaited_ = none;
    }
    if (results_[index] == failed) std::rethrow_exception(failure_);
    return results_[index] == match;
}

// Enough to hash faster than most disks read, few enough not to send a spinning disk seeking
// between many files. One processor hashes alone.
unsigned AheadMatcher::helperCount() {
    constexpr unsigned most = 4;
    const unsigned processors = std::thread::hardware_concurrency();
    return processors < 2 ? 0 : std::min(processors, most);
}

void AheadMatcher::help() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (taken_ == handedOut_) {
            if (stopping_) return;
            ++idle_;
            work_.wait(hold, [&] { return stopping_ || taken_ < handedOut_; });
            --idle_;
            continue;
        }
        const std::size_t index = taken_++;
        hold.unlock();
        const entry& e = files_[index];
        char result = failed;
        std::exception_ptr thrown;
        // Whatever escapes here would end the process; the worker meets it instead.
        try {
            result = matches(fs::join(folder_, e.Path), e) ? match : mismatch;
        } catch (...) {
            thrown = std::current_exception();
        }
        hold.lock();
        results_[index] = result;
        if (thrown && !failure_) failure_ = std::move(thrown);
        if (index == awaited_) done_.notify_one();
    }
}

std::unordered_set<std::string> verifyActive(const Report& report, const std::vector<entry>& files,
                                             const std::string& folder, std::int64_t total) {
    std::unordered_set<std::string> reusable;
    AheadMatcher ahead(files, folder);
    std::size_t collected = 0;
    std::int64_t outBytes = 0;
    auto collect = [&] {
        const entry& e = files[collected];
        const bool holds =
            ahead.hasHelpers() ? ahead.matched(collected) : matches(fs::join(folder, e.Path), e);
        if (holds) reusable.insert(e.Path);
        outBytes -= e.Size;
        ++collected;
    };
    std::int64_t done = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (ahead.hasHelpers()) {
            while (!ahead.mayHandOut(i - collected, outBytes)) collect();
        }
        report("Verifying game", done, total);
        outBytes += files[i].Size;
        if (ahead.hasHelpers()) {
            ahead.handOut();
        } else {
            collect();
        }
        done += files[i].Size;
    }
    while (collected < files.size()) collect();
    return reusable;
}

}  // namespace update
