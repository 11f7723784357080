// The whole engine against a real static server over HTTPS, as the launcher meets the publisher's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/http.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/nginx.h"
#include "tests/support/releases.h"

namespace {

namespace fs = platform::fs;
using testsupport::GameFile;

class AttemptWithNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::nginx::running()) GTEST_SKIP() << "the nginx fixture is not running";
    }

    void serve(const testsupport::Published& release) {
        testsupport::writeServerFolder(fs::join(testsupport::nginx::root(), site), release);
    }

    update::installer engine() const {
        return testsupport::makeInstaller(root, testsupport::nginx::httpsUrl("/" + site + "/windows/"), log,
                                          testsupport::nginx::trustingClient());
    }

    // The same against the listener that offers HTTP/2 and sends each request slowly below /slow/.
    update::installer streamsEngine(const std::string& slowSite) const {
        return testsupport::makeInstaller(root, testsupport::nginx::streamsUrl("/" + slowSite + "/windows/"),
                                          log, testsupport::nginx::trustingClient());
    }

    std::string root = testsupport::scratchFolder("attempt-nginx");
    std::string site = fs::baseName(root);
    testsupport::ReportLog log;
};

TEST_F(AttemptWithNginx, InstallsThenUpdatesResumingAnInterruptedDownload) {
    const testsupport::Published first = testsupport::publish(testsupport::sampleGame(), 1);
    serve(first);

    base::Result<std::string> installed = engine().run();
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, update::paths::gameExecutable(update::paths::slotFolder(root, 'a')));

    std::vector<GameFile> files = first.files;
    std::string level(200000, '\0');
    for (std::size_t i = 0; i < level.size(); ++i) level[i] = static_cast<char>(i * 7 + i / 251);
    files[1].content = level;
    const testsupport::Published second = testsupport::publish(files, 2);
    serve(second);
    // An earlier start was cut off after 40 bytes of the new level had arrived.
    const std::string partial = update::paths::partial(root, testsupport::shaOf(level));
    testsupport::writeAt(root, fs::baseName(partial), level.substr(0, 40));

    base::Result<std::string> updated = engine().run();

    ASSERT_TRUE(updated) << updated.error().message();
    const std::string slotB = update::paths::slotFolder(root, 'b');
    EXPECT_EQ(*updated, update::paths::gameExecutable(slotB));
    EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), "b");
    for (const GameFile& f : second.files) {
        EXPECT_EQ(testsupport::contentOf(testsupport::at(slotB, f.path)), f.content) << f.path;
    }
    EXPECT_FALSE(testsupport::exists(partial));
    // The server's own log shows the range answer for the level: only the rest was sent.
    const auto accessLog = testsupport::contentOf(
        fs::join(fs::join(fs::join(testsupport::binaryDir(), "nginx"), "logs"), "access.log"));
    ASSERT_TRUE(accessLog);
    const std::string target = "/" + site + "/windows/objects/" + testsupport::shaOf(level) + " ";
    const std::size_t line = accessLog->rfind(target);
    ASSERT_NE(line, std::string::npos);
    const std::string tail = accessLog->substr(line, accessLog->find('\n', line) - line);
    EXPECT_NE(tail.find("\" 206 " + std::to_string(level.size() - 40) + " "), std::string::npos) << tail;
}

// One line of the HTTP/2 listener's log.
struct Logged {
    std::string connection;
    double end = 0;       // seconds
    double duration = 0;  // seconds
    std::string status;
    std::string requestLine;
    std::string range;
    std::string contentRange;
};

// The lines whose request line holds `target`.
std::vector<Logged> loggedFor(const std::string& log, const std::string& target) {
    std::vector<Logged> lines;
    std::istringstream in(log);
    std::string text;
    while (std::getline(in, text)) {
        if (text.find(target) == std::string::npos) continue;
        Logged l;
        std::istringstream fields(text);
        fields >> l.connection >> l.end >> l.duration >> l.status;
        std::vector<std::string> quoted;
        for (std::size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
            const std::size_t close = text.find('"', open + 1);
            quoted.push_back(text.substr(open + 1, close - open - 1));
            open = close;
        }
        if (quoted.size() == 3) {
            l.requestLine = quoted[0];
            l.range = quoted[1];
            l.contentRange = quoted[2];
        }
        lines.push_back(l);
    }
    return lines;
}

// The most requests under way at one moment, from each request's end and duration.
std::size_t mostAtOnce(const std::vector<Logged>& lines) {
    std::vector<std::pair<double, int>> events;
    for (const Logged& l : lines) {
        events.emplace_back(l.end - l.duration, 1);
        events.emplace_back(l.end, -1);
    }
    std::sort(events.begin(), events.end());
    int open = 0;
    int most = 0;
    for (const auto& [when, change] : events) {
        open += change;
        most = std::max(most, open);
    }
    return static_cast<std::size_t>(most);
}

// A server that speaks HTTP/2 takes the files as streams of one connection, far more of them at
// once than the connections the fill opens to a server of HTTP/1.1, and a partial download still
// resumes with its range and the exact Content-Range.
TEST_F(AttemptWithNginx, OverHttp2TheFilesGoAsStreamsOfOneConnectionAndKeepTheirRanges) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's WinHTTP offers no HTTP/2";
#endif
    // Each file takes the server about two seconds, so that the requests in flight overlap.
    std::vector<GameFile> files{{"Vor Kalimet.exe", "the game itself"}};
    for (int i = 0; i < 40; ++i) {
        std::string content = "file " + std::to_string(i) + ":";
        content.resize(32 * 1024, static_cast<char>('a' + i % 26));
        files.push_back({"data/file-" + std::to_string(i) + ".bin", content});
    }
    const testsupport::Published release = testsupport::publish(files, 1);
    const std::string slowSite = "slow/" + site;
    testsupport::writeServerFolder(fs::join(testsupport::nginx::root(), slowSite), release);
    // An earlier start was cut off after 1000 bytes of one file.
    const std::string& resumed = files[7].content;
    testsupport::writeAt(root, fs::baseName(update::paths::partial(root, testsupport::shaOf(resumed))),
                         resumed.substr(0, 1000));

    base::Result<std::string> installed = streamsEngine(slowSite).run();

    ASSERT_TRUE(installed) << installed.error().message();
    const std::string slotA = update::paths::slotFolder(root, 'a');
    for (const GameFile& f : files) {
        EXPECT_EQ(testsupport::contentOf(testsupport::at(slotA, f.path)), f.content) << f.path;
    }
    const auto log = testsupport::contentOf(testsupport::nginx::streamsLog());
    ASSERT_TRUE(log);
    const std::vector<Logged> objects = loggedFor(*log, "/" + slowSite + "/windows/objects/");
    ASSERT_EQ(objects.size(), files.size());
    std::set<std::string> connections;
    for (const Logged& l : objects) {
        connections.insert(l.connection);
        EXPECT_TRUE(l.requestLine.ends_with(" HTTP/2.0")) << l.requestLine;
    }
    EXPECT_EQ(connections.size(), 1U);
    EXPECT_GT(mostAtOnce(objects), update::defaultInFlight);
    const std::string size = std::to_string(resumed.size());
    const auto ranged = std::find_if(objects.begin(), objects.end(), [&](const Logged& l) {
        return l.requestLine.find(testsupport::shaOf(resumed)) != std::string::npos;
    });
    ASSERT_NE(ranged, objects.end());
    EXPECT_EQ(ranged->status, "206");
    EXPECT_EQ(ranged->range, "bytes=1000-");
    EXPECT_EQ(ranged->contentRange, "bytes 1000-" + std::to_string(resumed.size() - 1) + "/" + size);
    for (const Logged& l : objects) {
        if (&l != &*ranged) {
            EXPECT_EQ(l.range, "-") << l.requestLine;
        }
    }
}

}  // namespace
