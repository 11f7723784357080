// The download of one object against the scripted server: the partial download's states, the
// request, every answer the status table knows, the copy's limit and the final verification.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/http.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "tests/support/scripted_server.h"
#include "update/installer.h"

namespace {

namespace fs = platform::fs;
using testsupport::Progress;
using testsupport::Reply;

// Starting from a nonzero count shows whether reports include the caller's earlier progress: the
// 100-byte object must end at 1000 + 100 = 1100, not at 100.
constexpr std::int64_t doneBefore = 1000;
constexpr std::int64_t total = 5000;

// 100 distinct bytes, so that a shifted or doubled piece never verifies by accident.
std::string hundredBytes() {
    std::string bytes;
    // Steps of 7 modulo 90 keep every byte printable, from '!' (33) to 'z' (122), and make
    // neighbours differ: i = 0, 1, 2 give '!', '(' and '/', and i = 13 wraps to 91 % 90 = 1, which
    // is '"'.
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>('!' + (i * 7) % 90));
    return bytes;
}

// googletest builds a new fixture for each test and each table case, so folder, server, report log
// and installer start fresh every time. Within one test they are shared by successive fetch calls,
// which is what the resume tests rely on.
class Fetch : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // destination's folder.
    void SetUp() override { ASSERT_TRUE(fs::createFolders(fs::parent(destination))); }

    // The destination is the same whatever entry is passed, so the tests with other entries also
    // read their result from there. The partial's path depends on the entry's SHA256, and the
    // member partial belongs to object alone.
    base::Status fetch(const update::entry& e) { return engine.fetch(e, destination, doneBefore, total); }
    base::Status fetch() { return fetch(object); }

    // Writes into root under the partial's base name, so it reaches the right file only while
    // update::paths::partial places partials directly in root.
    void writePartial(const std::string& bytes) { testsupport::writeAt(root, fs::baseName(partial), bytes); }

    // Every report is a "Downloading" one against the caller's total, rising block by block.
    void expectDownloadReportsEndingAt(std::int64_t lastDone) {
        const std::vector<Progress> reports = log.reports();
        // A fatal assertion leaves only this helper, not the calling test. It is needed here
        // because reports.back() below is undefined on an empty vector.
        ASSERT_FALSE(reports.empty());
        std::int64_t previous = doneBefore;
        for (const Progress& p : reports) {
            EXPECT_EQ(p.text, "Downloading");
            EXPECT_EQ(p.total, total);
            // Strictly greater: a first report of exactly doneBefore fails, and so do two reports
            // with the same count.
            EXPECT_GT(p.done, previous);
            previous = p.done;
        }
        EXPECT_EQ(reports.back().done, lastDone);
    }

    void serveObject() {
        // The handler owns a copy of the bytes. Members are destroyed in reverse order, so content
        // goes before server, and the copy keeps the handler independent of it. Answering through
        // rangeReply lets the same handler serve a first download and a resumed one.
        server.handle([content = content](const testsupport::ReceivedRequest& r) {
            return testsupport::rangeReply(r, content);
        });
    }

    // The order of these members matters, because each initializer uses earlier ones: engine needs
    // root, server and log, object needs content, and destination and partial need root and
    // object. Moving one above what it uses would read an unconstructed member.
    std::string root = testsupport::scratchFolder("fetch");
    testsupport::ScriptedServer server;
    testsupport::ReportLog log;
    update::installer engine = testsupport::makeInstaller(root, server.url("/windows/"), log);
    std::string content = hundredBytes();
    update::entry object = testsupport::entryOf("data/object.bin", content);
    std::string destination = testsupport::at(update::paths::slotFolder(root, 'a'), object.Path);
    std::string partial = update::paths::partial(root, object.SHA256);
};

// What the server answers, given the object's bytes.
using Answer = std::function<Reply(const std::string& content)>;

// Body and header are taken as given and not compared, so a case can build an answer whose
// Content-Range contradicts its body or the request. An empty contentRange leaves the header out
// altogether.
Reply partialContent(const std::string& body, const std::string& contentRange) {
    Reply r = Reply::status("HTTP/1.1 206 Partial Content", body);
    if (!contentRange.empty()) r.withHeader("Content-Range", contentRange);
    return r;
}

// The same length as the real object, so no length check can catch it and only the verification of
// the bytes can refuse it.
std::string otherHundredBytes() { return std::string(100, 'z'); }

// One row of the status table: the state before the call, the server's answer, and the request,
// result, files and reports expected afterwards.
struct Case {
    const char* name;
    // googletest finds this by argument-dependent lookup and prints the case's name in failures
    // instead of a dump of the object's bytes.
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
    std::optional<std::string> partialBefore;  // none: no partial download
    // A function rather than a finished Reply, because the object's bytes belong to the fixture,
    // which does not exist yet when the table is written.
    std::optional<Answer> answer;              // none: no request may be sent
    const char* range;                         // the "Range" header sent; "" for none
    // message requires the exact text and no underlying cause. platformError requires only a
    // nonempty text other than "incomplete transfer", since the wording of a broken connection
    // comes from the platform.
    enum class Outcome { ok, releaseChanged, message, platformError } outcome;
    std::string message;                      // for Outcome::message
    std::optional<std::string> partialAfter;  // none: no partial download remains
    // The count includes bytes that were there before the call: a resume from 40 that receives 60
    // has 100 here, so its last report is 1100. It is the length before the partial is renamed or
    // removed, so it can be 100 while partialAfter is none.
    std::int64_t bytesInFile = -1;            // the partial's length after the copy; -1: no copy, no reports
};

// Takes the helpers and members from Fetch and adds GetParam(), so the plain tests can go on using
// Fetch without a parameter.
class FetchCases : public Fetch, public ::testing::WithParamInterface<Case> {};

TEST_P(FetchCases, FollowsTheStatusTableAndKeepsThePartialDownloadAsWritten) {
    const Case& c = GetParam();
    if (c.partialBefore) writePartial(*c.partialBefore);
    // With no answer nothing is scripted; the check for an empty request list below then shows
    // that the partial alone settled the result.
    if (c.answer) server.reply((*c.answer)(content));

    const base::Status result = fetch();

    switch (c.outcome) {
        case Case::Outcome::ok:
            EXPECT_TRUE(result) << result.error().message();
            break;
        case Case::Outcome::releaseChanged:
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().sameAs(update::errReleaseChanged)) << result.error().message();
            break;
        case Case::Outcome::message:
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.message);
            EXPECT_EQ(result.error().cause(), nullptr);
            break;
        case Case::Outcome::platformError:
            ASSERT_FALSE(result);
            // A connection that breaks must stay distinguishable from a body that ends early but
            // cleanly; both leave 30 bytes in their cases, and only the error tells them apart.
            EXPECT_NE(result.error().message(), "incomplete transfer");
            EXPECT_FALSE(result.error().message().empty());
            break;
    }

    const std::vector<testsupport::ReceivedRequest> requests = server.requests();
    if (c.answer) {
        // Exactly one request: a redirect, an error status or an unusable range must not lead to a
        // second try within the same call. The fatal assertion also guards requests[0].
        ASSERT_EQ(requests.size(), 1u);
        const testsupport::ReceivedRequest& r = requests[0];
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/windows/objects/" + object.SHA256);
        // A compressed body would match neither the entry's size nor its hash, and byte offsets
        // for resuming would no longer fit the file.
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
        EXPECT_FALSE(r.hasHeader("Cache-Control"));
        // Presence is checked apart from the value, because the next comparison alone would also
        // accept a Range header that was sent empty.
        EXPECT_EQ(r.hasHeader("Range"), std::string(c.range) != "");
        EXPECT_EQ(r.header("Range"), c.range);
    } else {
        EXPECT_TRUE(requests.empty());
    }

    EXPECT_EQ(testsupport::contentOf(partial), c.partialAfter);
    // The destination may exist only after success. On any failure even a partly written file
    // there fails the case.
    EXPECT_EQ(testsupport::contentOf(destination),
              c.outcome == Case::Outcome::ok ? std::optional<std::string>(content) : std::nullopt);
    if (c.bytesInFile < 0) {
        EXPECT_TRUE(log.reports().empty());
    } else {
        expectDownloadReportsEndingAt(doneBefore + c.bytesInFile);
    }
}

// Must be a true prefix of the fixture's content: resumed answers send c.substr(40), and 40 + 60
// bytes verify only if both halves come from the same string.
const std::string firstForty = hundredBytes().substr(0, 40);

// The size is 100, and the copy may take one byte more to notice an overlong body: 5000 extra
// bytes still leave 101 in the file, as do 61 bytes added to a partial of 40. That partial stays.
// A 206 must name the requested start, an end inside the object and the full length, here
// 40-99/100; otherwise the partial is left untouched. A partial of 102 bytes is fetched anew
// without Range, while one of exactly 100 goes straight to verification, which removes it if the
// bytes are wrong.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FetchCases,
    ::testing::Values(
        Case{"WholeObject", std::nullopt, [](const std::string& c) { return Reply::ok(c); }, "",
             Case::Outcome::ok, "", std::nullopt, 100},
        Case{"ResumeFromFortyOfHundred", firstForty,
             [](const std::string& c) { return partialContent(c.substr(40), "bytes 40-99/100"); },
             "bytes=40-", Case::Outcome::ok, "", std::nullopt, 100},
        // Not the object's first bytes: only an emptied file can verify afterwards.
        Case{"RangeIgnoredStartsOver", std::string(40, 'g'),
             [](const std::string& c) { return Reply::ok(c); }, "bytes=40-", Case::Outcome::ok, "",
             std::nullopt, 100},
        Case{"ContentRangeWithoutLength", firstForty,
             [](const std::string& c) { return partialContent(c.substr(40), "bytes 40-99/*"); }, "bytes=40-",
             Case::Outcome::message, "download failed (206 Partial Content)", firstForty},
        Case{"ContentRangePastTheEnd", firstForty,
             [](const std::string& c) { return partialContent(c.substr(40), "bytes 40-100/100"); },
             "bytes=40-", Case::Outcome::message, "download failed (206 Partial Content)", firstForty},
        Case{"ContentRangeMissing", firstForty,
             [](const std::string& c) { return partialContent(c.substr(40), ""); }, "bytes=40-",
             Case::Outcome::message, "download failed (206 Partial Content)", firstForty},
        Case{"ContentRangeFromAnotherOffset", firstForty,
             [](const std::string& c) { return partialContent(c.substr(30), "bytes 30-99/100"); },
             "bytes=40-", Case::Outcome::message, "download failed (206 Partial Content)", firstForty},
        Case{"OneByteTooMany", std::nullopt, [](const std::string& c) { return Reply::ok(c + "!"); }, "",
             Case::Outcome::message, "incomplete transfer", hundredBytes() + "!", 101},
        Case{"OneByteTooManyOnResume", firstForty,
             [](const std::string& c) { return partialContent(c.substr(40) + "!", "bytes 40-99/100"); },
             "bytes=40-", Case::Outcome::message, "incomplete transfer", hundredBytes() + "!", 101},
        Case{"ManyBytesTooManyStopsAfterOne", std::nullopt,
             [](const std::string& c) { return Reply::ok(c + std::string(5000, '+')); }, "",
             Case::Outcome::message, "incomplete transfer", hundredBytes() + "+", 101},
        Case{"BodyEndsEarlyCleanly", std::nullopt,
             [](const std::string& c) { return Reply::ok(c.substr(0, 30)); }, "", Case::Outcome::message,
             "incomplete transfer", hundredBytes().substr(0, 30), 30},
        Case{"ConnectionCutMidBody", std::nullopt,
             [](const std::string& c) { return Reply::ok(c).cutAfter(30); }, "", Case::Outcome::platformError,
             "", hundredBytes().substr(0, 30), 30},
        Case{"NotFound", std::nullopt,
             [](const std::string&) { return Reply::status("HTTP/1.1 404 Not Found", "gone"); }, "",
             Case::Outcome::releaseChanged, "", std::nullopt},
        Case{"Gone", std::nullopt,
             [](const std::string&) { return Reply::status("HTTP/1.1 410 Gone", "gone"); }, "",
             Case::Outcome::releaseChanged, "", std::nullopt},
        Case{"GoneKeepsThePartial", firstForty,
             [](const std::string&) { return Reply::status("HTTP/1.1 410 Gone", "gone"); }, "bytes=40-",
             Case::Outcome::releaseChanged, "", firstForty},
        Case{"RedirectIsNotFollowed", std::nullopt,
             [](const std::string&) { return Reply::redirect(302, "/windows/elsewhere"); }, "",
             Case::Outcome::message, "download failed (302 Found)", std::nullopt},
        Case{"ServerError", firstForty,
             [](const std::string&) { return Reply::status("HTTP/1.1 503 Service Unavailable", "busy"); },
             "bytes=40-", Case::Outcome::message, "download failed (503 Service Unavailable)", firstForty},
        Case{"RangeNotSatisfiable", firstForty,
             [](const std::string&) { return Reply::status("HTTP/1.1 416 Range Not Satisfiable"); },
             "bytes=40-", Case::Outcome::message, "download failed (416 Range Not Satisfiable)", firstForty},
        Case{"WrongBytesAreRemoved", std::nullopt,
             [](const std::string&) { return Reply::ok(otherHundredBytes()); }, "", Case::Outcome::message,
             "file verification failed", std::nullopt, 100},
        Case{"OverlongPartialStartsOver", hundredBytes() + "!!",
             [](const std::string& c) { return Reply::ok(c); }, "", Case::Outcome::ok, "", std::nullopt, 100},
        Case{"CompletePartialNeedsNoRequest", hundredBytes(), std::nullopt, "", Case::Outcome::ok, "",
             std::nullopt},
        Case{"CompleteButWrongPartialIsRemoved", otherHundredBytes(), std::nullopt, "",
             Case::Outcome::message, "file verification failed", std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(Fetch, ReportsCountFromDoneBeforeToDoneBeforePlusSize) {
    serveObject();
    ASSERT_TRUE(fetch());
    expectDownloadReportsEndingAt(doneBefore + object.Size);
    // The partial becomes the destination by a rename, so nothing is left at its old path.
    EXPECT_FALSE(testsupport::exists(partial));
}

// A body much larger than one block is streamed: several reports, each after its block reached
// the file, none past the bytes written.
TEST_F(Fetch, LargeObjectIsStreamedInBlocks) {
    // 3,145,745 bytes is an odd number, so no even block size divides it and the last block is a
    // short one.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // Unlike the small object, this covers zero bytes and values above 127, which a text-minded
    // copy would damage: i = 0, 1, 2, 3 give 0, 16, 32, 49.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
    const update::entry e = testsupport::entryOf("big.pak", large);
    // Captured by reference to spare a copy of 3 MiB, so large must outlive every request; fetch
    // has returned before it goes out of scope.
    server.handle(
        [&large](const testsupport::ReceivedRequest& r) { return testsupport::rangeReply(r, large); });

    ASSERT_TRUE(fetch(e));

    // Two is a lower bound that does not pin the block size; a body held back and written in one
    // go would give a single report.
    EXPECT_GE(log.reports().size(), 2u);
    // This ends at 3,146,745, far beyond the total of 5000: the total is expected to be handed
    // through unchanged, not to cap the count.
    expectDownloadReportsEndingAt(doneBefore + e.Size);
    EXPECT_EQ(testsupport::contentOf(destination), large);
}

TEST_F(Fetch, BodyCutShortIsResumedByTheNextCall) {
    server.reply(Reply::ok(content.substr(0, 30)));
    const base::Status first = fetch();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "incomplete transfer");
    // Without this the first report in the log would still be one of the first call's, which end
    // at 1030, and the last check of this test would fail.
    log.clear();
    serveObject();

    ASSERT_TRUE(fetch());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=30-");
    EXPECT_EQ(testsupport::contentOf(destination), content);
    expectDownloadReportsEndingAt(doneBefore + 100);
    // The resumed meter started at the 30 bytes already there.
    EXPECT_GT(log.reports().front().done, doneBefore + 30);
}

TEST_F(Fetch, BrokenConnectionIsResumedByTheNextCall) {
    server.reply(Reply::ok(content).cutAfter(55));
    ASSERT_FALSE(fetch());
    // Confirms the premise of the second half: the 55 bytes that arrived were kept, so the next
    // request has to begin at offset 55.
    ASSERT_EQ(testsupport::contentOf(partial), content.substr(0, 55));
    serveObject();

    ASSERT_TRUE(fetch());

    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].header("Range"), "bytes=55-");
    EXPECT_EQ(testsupport::contentOf(destination), content);
}

TEST_F(Fetch, OneByteTooManyMakesTheNextCallStartFromZero) {
    server.reply(Reply::ok(content + "!"));
    ASSERT_FALSE(fetch());
    serveObject();

    ASSERT_TRUE(fetch());

    ASSERT_EQ(server.requests().size(), 2u);
    // The first call left 101 bytes for an object of 100. No valid range could continue from
    // there, so the file has to be discarded and the whole object requested.
    EXPECT_FALSE(server.requests()[1].hasHeader("Range"));
    EXPECT_EQ(testsupport::contentOf(destination), content);
}

// An empty partial proves nothing about an empty object: it is asked for every time, never by range.
TEST_F(Fetch, ZeroSizeObjectIsAlwaysRequestedWithoutRange) {
    const update::entry empty = testsupport::entryOf("data/empty.cfg", "");
    for (bool partialPresent : {false, true}) {
        SCOPED_TRACE(partialPresent ? "empty partial present" : "no partial");
        const std::string emptyPartial = update::paths::partial(root, empty.SHA256);
        if (partialPresent) testsupport::writeAt(root, fs::baseName(emptyPartial), "");
        // The server keeps its requests across both passes, so the count is compared with the one
        // before this pass.
        const std::size_t before = server.requests().size();
        server.reply(Reply::ok(""));

        ASSERT_TRUE(fetch(empty));

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_FALSE(requests.back().hasHeader("Range"));
        // The comparison is with an optional, so a missing file does not pass as an empty one.
        EXPECT_EQ(testsupport::contentOf(destination), "");
        EXPECT_FALSE(testsupport::exists(emptyPartial));
        // Otherwise the second pass could find the first pass's file and succeed without having
        // put one there.
        ASSERT_TRUE(fs::remove(destination));
    }
}

TEST_F(Fetch, FolderAtThePartialPathIsRefusedWithoutRequest) {
    ASSERT_TRUE(fs::createFolders(partial));
    // A good answer stands ready, so a request sent by mistake would succeed and be caught by the
    // checks below rather than hidden behind a server error.
    serveObject();

    const base::Status result = fetch();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unexpected partial file");
    EXPECT_EQ(server.requestCount(), 0u);
    base::Result<fs::Info> info = fs::linkStatus(partial);
    ASSERT_TRUE(info);
    // The folder must still be there: refusing it includes not deleting it to make room for a
    // download.
    EXPECT_EQ(info->kind, fs::Kind::folder);
    EXPECT_FALSE(testsupport::exists(destination));
}

#ifndef _WIN32
// Wine cannot make links; the POSIX back end shows that a link is never followed or replaced.
TEST_F(Fetch, LinkAtThePartialPathIsRefusedWithoutRequest) {
    const std::string target = fs::join(root, "elsewhere");
    // The target holds a valid beginning of the object, so following the link would look like an
    // ordinary resume. Any byte appended through the link would show in the target's content
    // afterwards.
    testsupport::writeAt(root, "elsewhere", firstForty);
    std::filesystem::create_symlink(target, partial);
    serveObject();

    const base::Status result = fetch();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unexpected partial file");
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(testsupport::contentOf(target), firstForty);
    EXPECT_TRUE(std::filesystem::is_symlink(partial));
}
#endif

TEST_F(Fetch, VerifiedDownloadReplacesAFileAtTheDestination) {
    testsupport::writeAt(fs::parent(destination), fs::baseName(destination), "an older file, longer than it");
    serveObject();

    ASSERT_TRUE(fetch());

    EXPECT_EQ(testsupport::contentOf(destination), content);
}

// A rename that fails keeps the complete partial; the next call renames it without a request.
TEST_F(Fetch, FailedRenameKeepsTheCompletePartialForTheNextCall) {
    testsupport::writeAt(destination, "blocker", "x");  // a non-empty folder stands at the destination
    serveObject();

    const base::Status first = fetch();

    ASSERT_FALSE(first);
    // The bytes arrived completely and only the last step failed, so they must not be thrown away
    // like those that fail verification.
    EXPECT_EQ(testsupport::contentOf(partial), content);
    // The file goes first, because the folder can be removed only once it is empty.
    ASSERT_TRUE(fs::remove(fs::join(destination, "blocker")));
    ASSERT_TRUE(fs::remove(destination));

    ASSERT_TRUE(fetch());
    // The count covers both calls: the single request is the first call's, and the second worked
    // from the 100 bytes on disk.
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(testsupport::contentOf(destination), content);
    EXPECT_FALSE(testsupport::exists(partial));
}

// The download goes through the installer's own client: its time limit, not some other, ends a
// stalled body, and what arrived before stays for the next call.
TEST_F(Fetch, TheInstallersClientLimitEndsAStalledBody) {
    // Has to be replaced before the first fetch. Two seconds keeps the test short, as the stalled
    // body ends only when this limit runs out.
    engine.client = platform::http::Client(platform::http::ClientOptions{.timeout = std::chrono::seconds(2)});
    server.reply(Reply::ok(content).stallAfter(25));

    // The steady clock is not moved by changes to the system time, so the measured span stays
    // true.
    const auto started = std::chrono::steady_clock::now();
    const base::Status result = fetch();
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(result);
    EXPECT_TRUE(platform::http::isTimeout(result.error())) << result.error().message();
    // Deliberately wide compared with the 2 seconds, so that a slow machine does not fail the
    // test.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(testsupport::contentOf(partial), content.substr(0, 25));

    serveObject();
    ASSERT_TRUE(fetch());
    // The same client, limit included, serves the next call, which asks only for what follows the
    // 25 bytes kept.
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=25-");
}

}  // namespace
