// The whole engine against a real static server over HTTPS, as the launcher meets the publisher's.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
