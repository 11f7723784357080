// The publisher's whole road on either target: keygen, publish to a folder that nginx serves,
// install from it exactly as the launcher would, verify the record, and the next build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "platform/fs.h"
#include "tests/publisher/tool.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/nginx.h"
#include "tests/support/releases.h"
#include "update/chunks.h"
#include "update/installer.h"
#include "update/release.h"

namespace {

using testsupport::noise;

namespace fs = std::filesystem;
using publishertest::lastLine;
using publishertest::readAll;
using publishertest::ToolRun;
using testsupport::GameFile;
using testsupport::withFile;

// A game of a few files: the test support's small game, a file large enough to take several
// reads, and a second file of the same content (one object for both).
std::vector<GameFile> gameFiles() {
    std::vector<GameFile> files = testsupport::sampleGame();
    files.push_back({"data/big.bin", noise(3 * 1024 * 1024 + 17, 1)});
    files.push_back({"data/big-copy.bin", noise(3 * 1024 * 1024 + 17, 1)});
    return files;
}

std::size_t distinctContents(const std::vector<GameFile>& files) {
    std::set<std::string> contents;
    for (const GameFile& f : files) contents.insert(f.content);
    return contents.size();
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A server folder of its own below the test nginx's root, and the launcher's address of it.
class Publisher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::nginx::running()) << "the nginx fixture is not running";
        site = fs::path(work).filename().string();
        server = testsupport::nginx::root() + "/" + site;
        baseURL = testsupport::nginx::httpUrl("/" + site + "/windows/");
    }

    ToolRun tool(const std::vector<std::string>& arguments) {
        return publishertest::runTool(arguments, work);
    }

    ToolRun publish(std::int64_t build, const std::string& game, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"publish",
                                           "--key",
                                           keys + "/publisher-private.pem",
                                           "--build",
                                           std::to_string(build),
                                           "--game",
                                           game,
                                           "--out",
                                           server};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return tool(arguments);
    }

    ToolRun install(const std::string& data) {
        return tool({"install", "--key", keys + "/publisher-key.xml", "--base-url", baseURL, "--data", data});
    }

    update::release published() {
        auto key = update::parsePublisherKey(readAll(keys + "/publisher-key.xml"));
        EXPECT_TRUE(key);
        auto verified = update::verify(readAll(server + "/windows/current.vk"), *key);
        EXPECT_TRUE(verified) << (verified ? "" : verified.error().message());
        return verified ? *verified : update::release{};
    }

    // GET requests for this server's objects that nginx has logged so far.
    int objectRequests() {
        std::ifstream log(testsupport::binaryDir() + "/nginx/logs/access.log", std::ios::binary);
        const std::string needle = "\"GET /" + site + "/windows/objects/";
        int count = 0;
        for (std::string line; std::getline(log, line);)
            count += line.find(needle) != std::string::npos ? 1 : 0;
        return count;
    }

    std::string work = testsupport::scratchFolder("publisher");
    std::string keys = work + "/keys";
    std::string site;
    std::string server;
    std::string baseURL;
};

void expectInstalled(const std::string& slotFolder, const std::vector<GameFile>& files) {
    for (const GameFile& f : files) {
        EXPECT_TRUE(update::matches(platform::fs::join(slotFolder, f.path), testsupport::entryOf(f)))
            << f.path;
    }
}

TEST_F(Publisher, RoundTripOfTwoBuilds) {
    ToolRun keygen = tool({"keygen", "--out", keys});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;

    // Build 1.
    std::vector<GameFile> files = gameFiles();
    const std::string game1 = work + "/game-1";
    testsupport::writeFiles(game1, files);
    ToolRun first = publish(1, game1);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "") << "no progress off a terminal";

    // The record lists every file as the launcher will check it, and each object is its content.
    update::release record = published();
    EXPECT_EQ(record.Build, 1);
    EXPECT_EQ(record.Protocol, 1);
    EXPECT_EQ(record.MinimumLauncher, 1);
    std::map<std::string, update::entry> listed;
    for (const update::entry& e : record.Files) listed.emplace(e.Path, e);
    ASSERT_EQ(listed.size(), files.size());
    for (const GameFile& f : files) {
        const update::entry expected = testsupport::entryOf(f);
        ASSERT_TRUE(listed.contains(f.path)) << f.path;
        EXPECT_EQ(listed[f.path].SHA256, expected.SHA256) << f.path;
        EXPECT_EQ(listed[f.path].Size, expected.Size) << f.path;
        EXPECT_EQ(readAll(server + "/windows/objects/" + expected.SHA256), f.content) << f.path;
        // A large file also names its chunk index, an object under its own digest, which names
        // the pack of its group lists, one more object.
        const update::entry& e = listed[f.path];
        if (e.Size >= update::chunks::threshold) {
            ASSERT_EQ(e.Chunks.size(), 64u) << f.path;
            const std::string index = readAll(server + "/windows/objects/" + e.Chunks);
            EXPECT_EQ(testsupport::shaOf(index), e.Chunks) << f.path;
            base::Result<update::chunks::Index> read = update::chunks::parseIndex(index, e.Size);
            ASSERT_TRUE(read) << f.path << ": " << read.error().message();
            EXPECT_EQ(testsupport::shaOf(readAll(server + "/windows/objects/" + read->pack)), read->pack)
                << f.path;
        } else {
            EXPECT_EQ(e.Chunks, "") << f.path;
        }
    }
    // Nothing else on the server: no temporaries, one object per distinct content, and an index
    // and a pack per distinct large content.
    EXPECT_EQ(namesIn(server + "/windows"), (std::vector<std::string>{"current.vk", "objects"}));
    std::vector<GameFile> large;
    for (const GameFile& f : files) {
        if (static_cast<std::int64_t>(f.content.size()) >= update::chunks::threshold) large.push_back(f);
    }
    EXPECT_EQ(namesIn(server + "/windows/objects").size(),
              distinctContents(files) + 2 * distinctContents(large));

    ToolRun verified = tool({"verify", "--key", keys + "/publisher-key.xml", server + "/windows/current.vk"});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_TRUE(verified.out.starts_with("vor-kalimet-windows-x64 build 1: " + std::to_string(files.size()) +
                                         " files"))
        << verified.out;

    // The first install downloads everything into slot a and names its executable.
    const std::string data = work + "/VorKalimetData";
    ToolRun installed = install(data);
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    const std::string slotA = update::paths::slotFolder(data, 'a');
    EXPECT_EQ(installed.out, update::paths::gameExecutable(slotA) + "\n");
    expectInstalled(slotA, files);
    EXPECT_EQ(readAll(update::paths::active(data)), "a");

    // Build 2 changes one file: one new object, and the next install downloads that one alone.
    files[1].content += " and a second level";
    const std::string game2 = work + "/game-2";
    testsupport::writeFiles(game2, files);
    const std::size_t objectsBefore = namesIn(server + "/windows/objects").size();
    ToolRun second = publish(2, game2);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("; 1 new object ("), std::string::npos) << second.out;
    EXPECT_EQ(namesIn(server + "/windows/objects").size(), objectsBefore + 1);
    EXPECT_EQ(published().Build, 2);

    const int requestsBefore = objectRequests();
    ToolRun updated = install(data);
    ASSERT_EQ(updated.exitCode, 0) << updated.err;
    const std::string slotB = update::paths::slotFolder(data, 'b');
    EXPECT_EQ(updated.out, update::paths::gameExecutable(slotB) + "\n");
    expectInstalled(slotB, files);
    EXPECT_EQ(objectRequests() - requestsBefore, 1);

    // Up to date: nothing is fetched, and the same slot is named.
    ToolRun again = install(data);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, updated.out);
    EXPECT_EQ(objectRequests() - requestsBefore, 1);
}

// Only a higher build replaces the published one, unless the publisher insists; the same build
// again is refused unless it is the very same record.
TEST_F(Publisher, BuildMustRise) {
    ASSERT_EQ(tool({"keygen", "--out", keys}).exitCode, 0);
    const std::string game = work + "/game";
    testsupport::writeFiles(game, testsupport::sampleGame());
    ASSERT_EQ(publish(5, game).exitCode, 0);
    const std::string record = readAll(server + "/windows/current.vk");
    const std::string changed = work + "/game-changed";
    testsupport::writeFiles(changed, withFile(testsupport::sampleGame(), "data/new.txt", "new"));

    for (std::int64_t build : {5, 4, 1}) {
        ToolRun refused = publish(build, build == 5 ? changed : game);
        EXPECT_EQ(refused.exitCode, 1) << build;
        EXPECT_NE(
            refused.err.find("build " + std::to_string(build) + " is not higher than the published build 5"),
            std::string::npos)
            << refused.err;
        EXPECT_EQ(readAll(server + "/windows/current.vk"), record) << build;
    }

    ToolRun forced = publish(3, game, {"--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_NE(forced.err.find("warning"), std::string::npos) << forced.err;
    EXPECT_EQ(published().Build, 3);
    EXPECT_EQ(publish(4, game).exitCode, 0);
    EXPECT_EQ(published().Build, 4);
}

// A record on the server that this key did not sign is a key mismatch, not a build problem:
// --force, which is for builds, never replaces it, since every launcher built with the other key
// would then reject the site. Only --replace-key does, saying what it does.
TEST_F(Publisher, KeyMismatchIsNotABuildProblem) {
    ASSERT_EQ(tool({"keygen", "--out", keys}).exitCode, 0);
    const std::string game = work + "/game";
    const std::vector<GameFile> files = testsupport::sampleGame();
    testsupport::writeFiles(game, files);
    // Records of other keys, each with a lower build than the one published over them.
    const std::string foreign =
        testsupport::signedRelease({.files = testsupport::entriesOf(files), .build = 1});
    const std::string unsigned_ = "not a signature\n" + testsupport::releaseBody({.files = {}, .build = 1});
    for (const std::string& other : {foreign, unsigned_}) {
        fs::create_directories(server + "/windows");
        publishertest::writeAll(server + "/windows/current.vk", other);
        for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--force"}}) {
            ToolRun refused = publish(2, game, extra);
            SCOPED_TRACE(extra.empty() ? "plain" : "--force");
            EXPECT_EQ(refused.exitCode, 1);
            EXPECT_NE(refused.err.find("was not signed with this key: a key mismatch"), std::string::npos)
                << refused.err;
            EXPECT_NE(refused.err.find("check --key"), std::string::npos) << refused.err;
            EXPECT_EQ(refused.err.find("higher --build"), std::string::npos) << refused.err;
            EXPECT_EQ(readAll(server + "/windows/current.vk"), other);
        }
        ToolRun replaced = publish(2, game, {"--replace-key"});
        EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
        EXPECT_NE(replaced.err.find("warning: "), std::string::npos) << replaced.err;
        EXPECT_NE(replaced.err.find("\"invalid publisher signature\""), std::string::npos) << replaced.err;
        EXPECT_EQ(published().Build, 2);
    }

    // A record of this very key that fails the launcher's checks is the publisher's own to replace.
    auto own = platform::crypto::PrivateKey::fromPem(readAll(keys + "/publisher-private.pem"));
    ASSERT_TRUE(own);
    const std::string broken = testsupport::signedRelease(
        {.files = testsupport::entriesOf(files), .build = 1, .minimumLauncher = 2}, *own);
    publishertest::writeAll(server + "/windows/current.vk", broken);
    ToolRun refused = publish(3, game);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("does not pass the launcher's checks"), std::string::npos) << refused.err;
    EXPECT_EQ(readAll(server + "/windows/current.vk"), broken);
    EXPECT_EQ(publish(3, game, {"--force"}).exitCode, 0);
    EXPECT_EQ(published().Build, 3);
}

// A rerun of a release job: the same game folder, build and key onto a site that holds exactly
// that record succeeds and changes nothing on the server.
TEST_F(Publisher, ByteIdenticalRepublishWritesNothing) {
    ASSERT_EQ(tool({"keygen", "--out", keys}).exitCode, 0);
    const std::string game = work + "/game";
    testsupport::writeFiles(game, gameFiles());
    ASSERT_EQ(publish(7, game).exitCode, 0);
    const std::string record = readAll(server + "/windows/current.vk");

    // The times of everything publish could touch: any write, rename or new name moves one.
    std::vector<fs::path> touched{server + "/windows", server + "/windows/objects",
                                  server + "/windows/current.vk"};
    for (const auto& item : fs::directory_iterator(server + "/windows/objects"))
        touched.push_back(item.path());
    std::vector<fs::file_time_type> times;
    for (const fs::path& p : touched) times.push_back(fs::last_write_time(p));
    const std::vector<std::string> objects = namesIn(server + "/windows/objects");

    ToolRun again = publish(7, game);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_NE(again.out.find("build 7 is already published as "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("nothing was written"), std::string::npos) << again.out;
    EXPECT_EQ(readAll(server + "/windows/current.vk"), record);
    EXPECT_EQ(namesIn(server + "/windows"), (std::vector<std::string>{"current.vk", "objects"}));
    EXPECT_EQ(namesIn(server + "/windows/objects"), objects);
    for (std::size_t i = 0; i < touched.size(); ++i)
        EXPECT_EQ(fs::last_write_time(touched[i]), times[i]) << touched[i];
}

// An object of the right size, or of another size, whose content is not what its name says is
// found by its digest and written again, whether the record changes or not.
TEST_F(Publisher, DamagedObjectsAreWrittenAgain) {
    ASSERT_EQ(tool({"keygen", "--out", keys}).exitCode, 0);
    const std::vector<GameFile> files = gameFiles();
    const std::string game = work + "/game";
    testsupport::writeFiles(game, files);
    ASSERT_EQ(publish(1, game).exitCode, 0);
    const GameFile& big = files[files.size() - 1];
    const std::string digest = testsupport::entryOf(big).SHA256;
    const std::string object = server + "/windows/objects/" + digest;

    struct Damage {
        std::string name;
        std::string content;
        std::int64_t build;
        std::string said;
    };
    std::string sameSize = big.content;
    sameSize[sameSize.size() / 2] ^= 0x20;
    const Damage damages[] = {
        {"same size, one byte changed, same record", sameSize, 1, "does not match its name"},
        {"same size, one byte changed, next build", sameSize, 2, "does not match its name"},
        {"cut short", big.content.substr(0, 1000), 3, "holds 1000 bytes instead of "},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        publishertest::writeAll(object, d.content);
        ToolRun repaired = publish(d.build, game);
        ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
        EXPECT_NE(repaired.err.find(digest + " " + d.said), std::string::npos) << repaired.err;
        EXPECT_NE(repaired.err.find("; writing it again"), std::string::npos) << repaired.err;
        EXPECT_NE(repaired.out.find("1 damaged rewritten"), std::string::npos) << repaired.out;
        EXPECT_EQ(readAll(object), big.content);
        EXPECT_EQ(published().Build, d.build);
    }
    const std::string data = work + "/data";
    ToolRun installed = install(data);
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    expectInstalled(update::paths::slotFolder(data, 'a'), files);
}

// install says which build it installed, and fails when it is not the one expected: a cache in
// front of the server that still serves an older record is caught before players meet it.
TEST_F(Publisher, InstallSaysWhichBuild) {
    ASSERT_EQ(tool({"keygen", "--out", keys}).exitCode, 0);
    const std::string game = work + "/game";
    testsupport::writeFiles(game, testsupport::sampleGame());
    ASSERT_EQ(publish(4, game).exitCode, 0);
    const std::string key = keys + "/publisher-key.xml";
    const std::string data = work + "/data";
    const std::string gamePath = update::paths::gameExecutable(update::paths::slotFolder(data, 'a')) + "\n";

    ToolRun plain = install(data);
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out, gamePath);
    EXPECT_EQ(lastLine(plain.err), "vk-release install: build 4 installed");

    ToolRun expected =
        tool({"install", "--key", key, "--base-url", baseURL, "--data", data, "--expect-build", "4"});
    EXPECT_EQ(expected.exitCode, 0) << expected.err;
    EXPECT_EQ(expected.out, gamePath);

    for (const char* other : {"5", "3"}) {
        ToolRun wrong =
            tool({"install", "--key", key, "--base-url", baseURL, "--data", data, "--expect-build", other});
        EXPECT_EQ(wrong.exitCode, 1) << wrong.err;
        EXPECT_NE(wrong.err.find(
                      std::string("vk-release install: installed build 4, but --expect-build is ") + other),
                  std::string::npos)
            << wrong.err;
        EXPECT_EQ(wrong.out, "");
    }
}

// The launcher's failures, with the launcher's own text on the last line.
TEST_F(Publisher, InstallFailsAsTheLauncherWould) {
    ASSERT_EQ(tool({"keygen", "--out", keys}).exitCode, 0);
    const std::string game = work + "/game";
    testsupport::writeFiles(game, testsupport::sampleGame());
    ASSERT_EQ(publish(1, game).exitCode, 0);

    // Another publisher's key: the record is refused before anything is written to a slot.
    const std::string otherKey = work + "/other-key.xml";
    publishertest::writeAll(otherKey, testsupport::testKeyDocument());
    const std::string data = work + "/data-wrong-key";
    ToolRun wrongKey = tool({"install", "--key", otherKey, "--base-url", baseURL, "--data", data});
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_EQ(lastLine(wrongKey.err), "invalid publisher signature");
    EXPECT_EQ(wrongKey.out, "");
    EXPECT_FALSE(fs::exists(update::paths::active(data)));

    // Nothing served there: a first install needs the server.
    const std::string missingURL = testsupport::nginx::httpUrl("/" + site + "-none/windows/");
    ToolRun missing = tool({"install", "--key", keys + "/publisher-key.xml", "--base-url", missingURL,
                            "--data", work + "/data-none"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(lastLine(missing.err).starts_with("connect to the internet to install: ")) << missing.err;

    // A data folder that is a file.
    const std::string notAFolder = work + "/data-file";
    publishertest::writeAll(notAFolder, "a file");
    ToolRun file =
        tool({"install", "--key", keys + "/publisher-key.xml", "--base-url", baseURL, "--data", notAFolder});
    EXPECT_EQ(file.exitCode, 1);
    EXPECT_NE(file.err, "");
    EXPECT_EQ(file.out, "");
}

#ifndef _WIN32
// On a terminal both commands draw their progress line in place; off one (above) they are silent.
TEST_F(Publisher, ProgressOnATerminal) {
    ASSERT_EQ(tool({"keygen", "--out", keys}).exitCode, 0);
    const std::string game = work + "/game";
    testsupport::writeFiles(game, gameFiles());
    ToolRun published = publishertest::runToolOnTerminal({"publish", "--key", keys + "/publisher-private.pem",
                                                          "--build", "1", "--game", game, "--out", server});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    EXPECT_NE(published.err.find("\rHashing"), std::string::npos) << published.err;
    EXPECT_NE(published.err.find("100% [##############################]"), std::string::npos)
        << published.err;
    EXPECT_NE(published.err.find("published vor-kalimet-windows-x64 build 1"), std::string::npos);

    ToolRun installed = publishertest::runToolOnTerminal(
        {"install", "--key", keys + "/publisher-key.xml", "--base-url", baseURL, "--data", work + "/data"});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_NE(installed.err.find("\rDownloading"), std::string::npos) << installed.err;
    EXPECT_NE(installed.err.find("Vor Kalimet.exe"), std::string::npos);
}
#endif

}  // namespace
