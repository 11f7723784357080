// Downloads from a real static server over HTTPS: its range answers are what resume relies on.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/fs.h"
#include "platform/http.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/nginx.h"
#include "tests/support/releases.h"

namespace {

namespace fs = platform::fs;

// Runs one download per table row against a live nginx fixture and checks what the installer
// leaves on disk. The test body publishes the row's content under its digest, may plant a partial
// file, and then has an installer built on the fixture's HTTPS address and client fetch the entry
// into slot 'a'. A row with an empty error expects the exact content and no partial file
// afterwards; any other row expects that message and no destination file.
struct NginxCase {
    const char* name;
    friend void PrintTo(const NginxCase& c, std::ostream* out) { *out << c.name; }
    std::string content;
    std::optional<std::string> partialBefore;
    std::string error;  // "" for success
};

class FetchFromNginx : public ::testing::TestWithParam<NginxCase> {};

TEST_P(FetchFromNginx, ResumesWithTheServersRangeAnswer) {
    if (!testsupport::nginx::running()) GTEST_SKIP() << "the nginx fixture is not running";
    const NginxCase& c = GetParam();
    const std::string root = testsupport::scratchFolder("fetch-nginx");
    // The scratch folder's name doubles as the site's top folder, so the path published to and the
    // URL given to the installer must both be built from it.
    const std::string site = fs::baseName(root);
    const update::entry e = testsupport::entryOf("data/object.bin", c.content);
    testsupport::nginx::put(site + "/windows/objects/" + e.SHA256, c.content);
    const std::string partial = update::paths::partial(root, e.SHA256);
    // Only the base name is passed, which relies on the partial path lying directly in root.
    if (c.partialBefore) testsupport::writeAt(root, fs::baseName(partial), *c.partialBefore);
    testsupport::ReportLog log;
    const update::installer engine =
        testsupport::makeInstaller(root, testsupport::nginx::httpsUrl("/" + site + "/windows/"), log,
                                   testsupport::nginx::trustingClient());
    const std::string destination = testsupport::at(update::paths::slotFolder(root, 'a'), e.Path);
    ASSERT_TRUE(fs::createFolders(fs::parent(destination)));

    const base::Status result = engine.fetch(e, destination, 0, e.Size);

    if (c.error.empty()) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(testsupport::contentOf(destination), c.content);
        EXPECT_FALSE(testsupport::exists(partial));
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_FALSE(testsupport::exists(destination));
    }
}

// The bytes depend on the position alone, so object(100).substr(0, 40) is a true prefix of the
// published object, and '#' never occurs in it.
std::string object(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 13) % 26);
    return bytes;
}

// SeveralBlocks publishes 3145733 bytes and plants 700000, leaving 2445733 to fetch. Overlong
// plants 101 bytes for a 100-byte object and must still succeed.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FetchFromNginx,
    ::testing::Values(NginxCase{"Whole", object(100), std::nullopt, ""},
                      NginxCase{"ResumeFromForty", object(100), object(100).substr(0, 40), ""},
                      // Appended after foreign bytes, the tail cannot verify: proof that the
                      // server's 206 was taken and appended rather than the object fetched anew.
                      NginxCase{"ResumeAfterForeignBytes", object(100), std::string(40, '#'),
                                "file verification failed"},
                      NginxCase{"Overlong", object(100), object(100) + "!", ""},
                      NginxCase{"ZeroSize", "", std::nullopt, ""},
                      NginxCase{"SeveralBlocks", object(3 * 1024 * 1024 + 5), object(700000), ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
