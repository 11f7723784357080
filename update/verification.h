#pragma once
// The verification pass: which files of a release the active slot already holds correctly.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "update/installer.h"
#include "update/release.h"

namespace update {

// Starts one helper thread on `body`. Tests pass one that fails, as a system out of threads or
// memory does.
using StartHelper = std::function<std::thread(std::function<void()> body)>;

// Hashes the files of the verification pass on helper threads, ahead of the worker. The worker
// still reports each file before any of it is read, and takes the results in release order, so
// the reports and the reusable set are those of one file after the other.
class AheadMatcher {
public:
    // Up to `helpers` helpers, as many as `start` can make; with none the worker hashes alone.
    AheadMatcher(const std::vector<entry>& files, const std::string& folder, unsigned helpers,
                 const StartHelper& start);
    AheadMatcher(const std::vector<entry>& files, const std::string& folder);
    ~AheadMatcher();
    AheadMatcher(const AheadMatcher&) = delete;
    AheadMatcher& operator=(const AheadMatcher&) = delete;

    bool hasHelpers() const { return !helpers_.empty(); }

    // Whether the next file may be handed out while `count` files of `bytes` in all are out and
    // not yet taken.
    bool mayHandOut(std::size_t count, std::int64_t bytes) const;
    // Hands out the next file in release order; nothing of it is read before this call.
    void handOut();
    // Whether file `index`, already handed out, matched; waits for its helper. What a helper's
    // hashing threw is thrown here, on the worker.
    bool matched(std::size_t index);

    // One helper per processor, four at most.
    static unsigned helperCount();

private:
    static constexpr char pending = 0, match = 1, mismatch = 2, failed = 3;
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    void help();

    const std::vector<entry>& files_;
    const std::string& folder_;
    std::mutex lock_;
    std::condition_variable work_;  // a file handed out, or stopping
    std::condition_variable done_;  // the awaited file's result is in
    std::vector<char> results_;     // guarded by lock_
    std::exception_ptr failure_;    // guarded by lock_; the first that a helper threw
    std::size_t handedOut_ = 0;     // guarded by lock_
    std::size_t taken_ = 0;         // guarded by lock_
    std::size_t idle_ = 0;          // guarded by lock_
    std::size_t awaited_ = none;    // guarded by lock_
    bool stopping_ = false;         // guarded by lock_
    std::vector<std::thread>
        helpers_;  // the worker's alone: made in the constructor, joined in the destructor
};

// Every file of `files` that `folder` already holds correctly, by its exact Path; reports
// "Verifying game" before each file, with the sizes of those before it as done.
std::unordered_set<std::string> verifyActive(const Report& report, const std::vector<entry>& files,
                                             const std::string& folder, std::int64_t total);

}  // namespace update
