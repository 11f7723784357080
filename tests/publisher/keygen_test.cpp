// vk-release keygen: a key pair that the launcher's key reading and the signing side agree on, and
// a tool that never overwrites a key.
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/crypto.h"
#include "platform/fs.h"
#include "tests/publisher/tool.h"
#include "tests/support/env.h"
#include "update/release.h"

namespace {

using publishertest::readAll;
using publishertest::runTool;
using publishertest::ToolRun;

TEST(Keygen, MakesAPairThatSignsWhatTheLauncherAccepts) {
    const std::string folder = testsupport::scratchFolder("keygen");
    // Folders that are missing are made.
    const std::string out = folder + "/nested/keys";
    ToolRun r = runTool({"keygen", "--out", out}, folder);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::string document = readAll(out + "/publisher-key.xml");
    const std::string pem = readAll(out + "/publisher-private.pem");
    // The shipped form: 583 bytes, no white space, no declaration.
    EXPECT_EQ(document.size(), 583u);
    EXPECT_TRUE(document.starts_with("<RSAKeyValue><Modulus>")) << document;
    EXPECT_TRUE(document.ends_with("</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>")) << document;
    auto publicKey = update::parsePublisherKey(document);
    ASSERT_TRUE(publicKey) << publicKey.error().message();
    EXPECT_EQ(publicKey->modulus.size(), 384u);

    auto privateKey = platform::crypto::PrivateKey::fromPem(pem);
    ASSERT_TRUE(privateKey) << privateKey.error().message();
    EXPECT_EQ(privateKey->publicKey().modulus, publicKey->modulus);
    const std::string message = "a release body";
    auto signature = privateKey->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(
        platform::crypto::verifyPkcs1Sha256(*publicKey, platform::crypto::sha256(message), *signature));

    // Two runs make two different keys.
    ToolRun second = runTool({"keygen", "--out", folder + "/other"}, folder);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(readAll(folder + "/other/publisher-key.xml"), document);

#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat((out + "/publisher-private.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((out + "/publisher-key.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

// The command line reaches the tool as UTF-8 whatever the console's code page, and the folder may
// lie deeper than the classic Windows path limit.
TEST(Keygen, TakesItsFolderInAnyScriptAndAtAnyDepth) {
    const std::string folder = testsupport::scratchFolder("keygen-names");
    const std::string cases[] = {
        folder + "/Schl\xc3\xbcssel \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87\xd0\xb8",
        folder + "/" + std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(120, 'f'),
    };
    for (const std::string& out : cases) {
        SCOPED_TRACE(out);
        const ToolRun r = runTool({"keygen", "--out", out}, folder);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const base::Result<std::string> document =
            platform::fs::readFile(platform::fs::join(out, "publisher-key.xml"));
        ASSERT_TRUE(document) << document.error().message();
        EXPECT_TRUE(update::parsePublisherKey(*document)) << *document;
    }
}

// Either half already there is a refusal, and what is there stays as it was; no temporary is left.
TEST(Keygen, NeverOverwrites) {
    const std::string cases[][2] = {
        {"publisher-key.xml", ""},
        {"publisher-private.pem", ""},
        {"publisher-key.xml", "publisher-private.pem"},
    };
    for (const auto& existing : cases) {
        const std::string folder = testsupport::scratchFolder("keygen-existing");
        for (const std::string& name : existing) {
            if (!name.empty()) publishertest::writeAll(folder + "/" + name, "precious " + name);
        }
        ToolRun r = runTool({"keygen", "--out", folder}, testsupport::scratchFolder("keygen-streams"));
        EXPECT_EQ(r.exitCode, 1) << existing[0];
        EXPECT_NE(r.err.find(existing[0]), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("never overwrites"), std::string::npos) << r.err;
        std::size_t count = 0;
        for (const auto& item : std::filesystem::directory_iterator(folder)) {
            const std::string name = item.path().filename().string();
            ++count;
            EXPECT_EQ(readAll(item.path().string()), "precious " + name);
        }
        EXPECT_EQ(count, existing[1].empty() ? 1u : 2u);
    }
}

}  // namespace
