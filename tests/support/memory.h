#pragma once
// The memory of the test program while something runs, for tests that show it staying flat: the
// resident set on Linux, the working set under Windows.
//
//     testsupport::MemoryWatch watch;
//     ... an endless answer ...
//     EXPECT_LT(watch.growth(), 32 << 20);
#include <atomic>
#include <cstdint>
#include <thread>

namespace testsupport {

// What this process holds in memory now, in bytes.
std::int64_t residentBytes();

class MemoryWatch {
public:
    // Takes the baseline and samples every 10 ms on a thread of its own; on Linux it also starts
    // the kernel's peak count afresh, so that no sample can miss a short peak.
    MemoryWatch();
    ~MemoryWatch();
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

    // The highest the process held since the start, above the baseline, in bytes.
    std::int64_t growth() const;

private:
    std::int64_t baseline_;
    std::atomic<std::int64_t> highest_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

}  // namespace testsupport
