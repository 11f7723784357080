// What the flushes before the flip cost: whole updates by the real engine (fresh installs of
// 20,000 small files and of a few large ones, and an update made of local copies), each timed as
// a whole while every fsync that it makes is timed beside it, in the same run. The engine has no
// switch for its flushes; this program takes fsync over from the C library for itself only, to
// time each call and pass it on to the system unchanged.
//
// A second table backs the engine's choice of where the flush goes: the same file operations
// with a flush of each file as it is written, beside one pass over the files at the end.
//
//     bench_durability [folder]     (default: a folder below the build tree; the disk under test)
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "update/installer.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every fsync of this process, by what it flushed: a file of a slot, a slot's folder, or the
// data folder's own items (the record and pointer through store, and their folder).
struct FlushTimes {
    std::atomic<std::int64_t> slotFileNs{0}, slotFolderNs{0}, dataFolderNs{0};
    std::atomic<int> slotFiles{0}, slotFolders{0}, dataFolder{0};
    std::atomic<bool> on{false};
};
FlushTimes flushes;

std::int64_t nanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void account(int fd, Clock::time_point start, Clock::time_point end) {
    if (!flushes.on) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(link, error);
    const std::string path = error ? std::string() : target.string();
    const bool inSlot =
        path.find("/game-a") != std::string::npos || path.find("/game-b") != std::string::npos;
    const bool folder = std::filesystem::is_directory(target, error);
    const std::int64_t ns = nanos(end) - nanos(start);
    if (inSlot && !folder) {
        flushes.slotFileNs += ns;
        ++flushes.slotFiles;
    } else if (inSlot) {
        flushes.slotFolderNs += ns;
        ++flushes.slotFolders;
    } else {
        flushes.dataFolderNs += ns;
        ++flushes.dataFolder;
    }
}

}  // namespace

// Takes over the C library's fsync for this program: the call goes to the system as it came.
extern "C" int fsync(int fd) {
    const Clock::time_point start = Clock::now();
    const int result = static_cast<int>(syscall(SYS_fsync, fd));
    const Clock::time_point end = Clock::now();
    const int saved = errno;
    account(fd, start, end);
    errno = saved;
    return result;
}

namespace {

namespace fs = platform::fs;
using testsupport::GameFile;
using testsupport::Published;

[[noreturn]] void stop(const std::string& what) {
    std::fprintf(stderr, "bench_durability: %s\n", what.c_str());
    std::exit(2);
}

// A game of its executable and `count` files of `size` bytes (distinct contents) in a hundred
// folders; a release holds at most 20,000 files.
std::vector<GameFile> game(int count, std::size_t size) {
    std::vector<GameFile> files{{"Vor Kalimet.exe", std::string("MZ") + std::string(4094, 'x')}};
    for (int i = 0; i < count; ++i) {
        std::string content(size, static_cast<char>('a' + i % 26));
        const std::string tag = std::to_string(i) + ";";
        for (std::size_t at = 0; at + tag.size() <= size; at += 4096) content.replace(at, tag.size(), tag);
        files.push_back({"Content/Pack" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".dat",
                         std::move(content)});
    }
    return files;
}

std::int64_t bytesOf(const std::vector<GameFile>& files) {
    std::int64_t bytes = 0;
    for (const GameFile& f : files) bytes += static_cast<std::int64_t>(f.content.size());
    return bytes;
}

void resetFlushes() {
    flushes.slotFileNs = flushes.slotFolderNs = flushes.dataFolderNs = 0;
    flushes.slotFiles = flushes.slotFolders = flushes.dataFolder = 0;
}

// One whole run of the engine, timed, with its flushes timed beside it.
void timedRun(const char* name, const std::string& root, const Published& release, std::int64_t bytes,
              testsupport::DownloadServer& server) {
    server.offer(release);
    testsupport::ReportLog log;
    const update::installer engine = testsupport::makeInstaller(root, server.baseURL(), log);
    // Nothing that earlier work left dirty should be written by this run's flushes.
    ::sync();
    resetFlushes();
    flushes.on = true;
    const Clock::time_point start = Clock::now();
    const base::Result<std::string> result = engine.run();
    const double whole = secondsSince(start);
    flushes.on = false;
    if (!result) stop(std::string(name) + ": " + result.error().message());

    const double files = flushes.slotFileNs / 1e9, folders = flushes.slotFolderNs / 1e9;
    const double data = flushes.dataFolderNs / 1e9, all = files + folders + data;
    std::printf(
        "%-34s %6zu files %7.1f MB  whole %6.2f s  flushes %5.2f s = %4.1f%% of it  without %6.2f s  x%.2f\n",
        name, release.files.size(), bytes / 1e6, whole, all, 100 * all / whole, whole - all,
        whole / (whole - all));
    std::printf(
        "%-34s   slot files %d: %.3f s; slot folders %d: %.3f s; record, pointer, data folder %d: %.3f s\n",
        "", flushes.slotFiles.load(), files, flushes.slotFolders.load(), folders, flushes.dataFolder.load(),
        data);
    std::fflush(stdout);
}

// Fresh installs of many small files and of a few large ones, and an update made of copies.
void engineTable(const std::string& base) {
    std::printf(
        "Whole updates by the engine. 'flushes' sums the time of every fsync call of the run, 'without' is\n"
        "the whole less that, and x the whole over 'without'.\n");
    {
        const std::vector<GameFile> files = game(19999, 4096);
        const Published release = testsupport::publish(files, 1);
        testsupport::DownloadServer server;
        timedRun("fresh install, 20,000 x 4 KiB", base + "/small", release, bytesOf(files), server);
        // The next build holds the same files: the update copies every one from the active slot.
        const Published next = testsupport::publish(files, 2);
        timedRun("update by copies, 20,000 x 4 KiB", base + "/small", next, bytesOf(files), server);
    }
    {
        std::vector<GameFile> files = game(4, std::size_t{256} << 20);
        const std::int64_t bytes = bytesOf(files);
        const Published release = testsupport::publish(std::move(files), 1);
        testsupport::DownloadServer server;
        timedRun("fresh install, 4 x 256 MiB", base + "/large", release, bytes, server);
    }
}

void take(const base::Status& status, const std::string& what) {
    if (!status) stop(what + ": " + status.error().message());
}

// A download's file operations through the platform: the partial file written and closed, then
// renamed into its folder; with the flush before the close, or none.
void writeAndPlace(const std::string& part, const std::string& destination, const std::string& content,
                   bool flushNow) {
    base::Result<fs::File> file = fs::open(part, fs::Mode::writeCreateTruncate);
    if (!file) stop("open: " + file.error().message());
    take(file->write(content.data(), content.size()), "write");
    if (flushNow) take(file->flush(), "flush");
    take(file->close(), "close");
    take(fs::rename(part, destination), "rename");
}

void flushByName(const std::string& path) {
    base::Result<fs::File> file = fs::open(path, fs::Mode::appendExisting);
    if (!file) stop("open: " + file.error().message());
    take(file->flush(), "flush");
    take(file->close(), "close");
}

// Where the flush goes: as each file is written, or in one pass before the flip.
void placementTable(const std::string& base) {
    std::printf("\nWhere the flush goes, 20,000 x 4 KiB written and renamed into 100 folders:\n");
    const std::vector<GameFile> files = game(19999, 4096);
    for (int round = 0; round < 2; ++round) {
        for (const char* way : {"none", "each as written", "one pass at the end"}) {
            const std::string folder = base + "/placement";
            std::filesystem::remove_all(folder);
            for (int i = 0; i < 100; ++i)
                take(fs::createFolders(folder + "/Content/Pack" + std::to_string(i)), "mkdir");
            ::sync();
            const std::string name(way);
            const Clock::time_point start = Clock::now();
            for (std::size_t i = 0; i < files.size(); ++i) {
                writeAndPlace(folder + "/" + std::to_string(i) + ".part", folder + "/" + files[i].path,
                              files[i].content, name == "each as written");
            }
            const double written = secondsSince(start);
            if (name == "one pass at the end") {
                for (const GameFile& f : files) flushByName(folder + "/" + f.path);
            }
            const double whole = secondsSince(start);
            std::printf("  round %d  %-20s  %6.2f s  (writing %.2f s, pass %.2f s)\n", round + 1, way, whole,
                        written, whole - written);
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(base + "/placement");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : testsupport::scratchFolder("bench-durability");
    std::filesystem::remove_all(base + "/small");
    std::filesystem::remove_all(base + "/large");
    engineTable(base);
    placementTable(base);
    std::filesystem::remove_all(base + "/small");
    std::filesystem::remove_all(base + "/large");
    return 0;
}
