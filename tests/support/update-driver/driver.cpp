// The update of one start, and nothing else, as a program that a test can cut off at any moment:
//
//   vk_update_driver run KEY-DOCUMENT BASE-URL DATA-FOLDER [IN-FLIGHT]
//       runs a start's update on the data folder as the launcher does (update::start: the folder,
//       the session lock, `run`), with at most IN-FLIGHT files placed at once (the engine's own
//       number when absent); prints "ok <game path>" or "error <message>" and exits with 0 or 1.
//   vk_update_driver hold PATH READY            (Windows)
//       opens PATH without sharing, creates the file READY, and keeps the handle until it is
//       ended, or for two minutes: another program that holds a game file open.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/unicode.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "update/release.h"
#include "update/start.h"

namespace {

namespace fs = platform::fs;

int answer(const char* word, const std::string& text, int code) {
    std::printf("%s %s\n", word, text.c_str());
    std::fflush(stdout);
    return code;
}

int runUpdate(const std::string& keyFile, const std::string& baseURL, const std::string& root,
              std::optional<unsigned> inFlight) {
    base::Result<std::string> document = fs::readFile(keyFile);
    if (!document) return answer("error", document.error().message(), 2);
    base::Result<platform::crypto::PublicKey> key = update::parsePublisherKey(*document);
    if (!key) return answer("error", key.error().message(), 2);
    base::Result<std::string> game = update::start(
        root, baseURL, [&key] { return *key; }, [](const std::string&, std::int64_t, std::int64_t) {},
        inFlight.value_or(update::defaultInFlight));
    if (!game) return answer("error", game.error().message(), 1);
    return answer("ok", *game, 0);
}

#ifdef _WIN32
int hold(const std::string& path, const std::string& ready) {
    std::optional<std::u16string> wide = base::toUtf16(path);
    if (!wide) return answer("error", "path with a NUL", 2);
    HANDLE held = CreateFileW(reinterpret_cast<LPCWSTR>(wide->c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return answer("error", "open failed: " + std::to_string(GetLastError()), 2);
    // The ready file is written only once the handle is held, so the test never races the open.
    base::Result<fs::File> signal = fs::open(ready, fs::Mode::writeCreateTruncate);
    if (!signal) return answer("error", signal.error().message(), 2);
    (void)signal->close();
    // Like every helper of the tests, it ends by itself, should the test that holds it die.
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::process::arguments(argc, argv);
    if (args.size() == 4 && args[0] == "run") return runUpdate(args[1], args[2], args[3], std::nullopt);
    if (args.size() == 5 && args[0] == "run") {
        return runUpdate(args[1], args[2], args[3], static_cast<unsigned>(std::stoul(args[4])));
    }
#ifdef _WIN32
    if (args.size() == 3 && args[0] == "hold") return hold(args[1], args[2]);
#endif
    std::fprintf(stderr, "usage: vk_update_driver run KEY-DOCUMENT BASE-URL DATA-FOLDER [IN-FLIGHT]\n");
    return 2;
}
