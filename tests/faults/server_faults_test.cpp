// Server faults, as one table each for the record and for the objects: every answer of the
// download server that a start can meet, the exact error it ends with, and the state it leaves,
// from which the next start, against a healthy server, succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/http.h"
#include "tests/faults/game.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/releases.h"
#include "tests/support/scripted_server.h"
#include "update/installer.h"

namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using testsupport::GameFile;
using testsupport::Published;
using testsupport::ReceivedRequest;
using testsupport::Reply;

using faults::bytes;
using faults::common;
using faults::empty;
using faults::exe;
using faults::levelOne;
using faults::levelTwo;
using faults::theme;

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The client's text of a refused connection says how long the attempt took ("after 0 ms"), which
// differs from one try to the next; compare such texts without it.
std::string withoutTimes(const std::string& text) {
    static const std::regex elapsed("after [0-9]+ ms");
    return std::regex_replace(text, elapsed, "after N ms");
}

class Start : public ::testing::Test {
protected:
    update::installer engine(std::chrono::milliseconds clientLimit = 0ms,
                             std::chrono::milliseconds stallWindow = 0ms,
                             std::chrono::milliseconds recordLimit = 0ms) const {
        platform::http::ClientOptions options;
        if (clientLimit > 0ms) options.timeout = clientLimit;
        if (stallWindow > 0ms) options.stallWindow = stallWindow;
        update::installer made =
            testsupport::makeInstaller(root, baseURL, log, platform::http::Client(options));
        if (recordLimit > 0ms) made.recordTimeout = recordLimit;
        return made;
    }
    std::string slot(char letter) const { return update::paths::slotFolder(root, letter); }
    std::string exeOf(char letter) const { return update::paths::gameExecutable(slot(letter)); }

    void installOne() {
        testsupport::writeSlot(root, 'a', one);
        testsupport::writeAt(root, "active", "a");
        testsupport::ageTree(root);
    }

    // What must hold of the installed slot `a` after any start: its record and files as they were.
    void expectSlotAUntouched(const testsupport::Tree& before) {
        EXPECT_EQ(testsupport::changes(before, testsupport::snapshot(slot('a'))), std::vector<std::string>{});
        EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'a')), one.record);
    }

    // The installation is `release`, complete, in slot `letter`, and the pointer names it.
    void expectInstalled(char letter, const Published& release) {
        EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), std::string(1, letter));
        EXPECT_EQ(testsupport::contentOf(update::paths::record(root, letter)), release.record);
        for (const GameFile& f : release.files) {
            EXPECT_EQ(testsupport::contentOf(testsupport::at(slot(letter), f.path)), f.content) << f.path;
        }
    }

    std::string root = fs::join(testsupport::scratchFolder("faults"), "VorKalimetData");
    testsupport::DownloadServer server;
    std::string baseURL = server.baseURL();
    mutable testsupport::ReportLog log;
    Published one = faults::buildOne();
    Published two = faults::buildTwo();
};

// ---- the record ----

struct RecordFault {
    const char* name;
    std::function<Reply(const std::string& record)> answer;  // none: nothing listens
    // The exact error of a first install; "{url}" stands for the record's address, "{refused}"
    // for the client's own text of a refused connection.
    std::string error;
    std::chrono::milliseconds recordLimit{0};  // the limit of the record's exchange; 0: the default
    friend void PrintTo(const RecordFault& f, std::ostream* out) { *out << f.name; }
};

const std::string offline = "connect to the internet to install: ";

class RecordFaults : public Start, public ::testing::WithParamInterface<RecordFault> {
protected:
    void SetUp() override { server.offer(two); }

    // Arms the fault for the next request, which is the record's; returns the exact error.
    std::string arm() {
        const RecordFault& f = GetParam();
        if (!f.answer) {
            baseURL = testsupport::offlineBaseURL();
            auto request = platform::http::newRequest("GET", baseURL + "current.vk");
            auto refused = platform::http::Client().withTimeout(10s).send(*request);
            EXPECT_FALSE(refused);
            return replaced(f.error, "{refused}", refused ? "" : refused.error().message());
        }
        server.scripted().reply(f.answer(two.record));
        return replaced(f.error, "{url}", baseURL + "current.vk");
    }
    // The start that meets the fault; the next start, after heal(), has the default limits.
    update::installer armed() const { return engine(0ms, 0ms, GetParam().recordLimit); }
    void heal() { baseURL = server.baseURL(); }
    bool offlineError(const std::string& error) const { return error.rfind(offline, 0) == 0; }
};

TEST_P(RecordFaults, FirstInstallEndsWithItsErrorAndWritesNothing) {
    const std::string expected = arm();
    const auto started = std::chrono::steady_clock::now();
    const base::Result<std::string> result = armed().run();
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(result);
    EXPECT_EQ(withoutTimes(result.error().message()), withoutTimes(expected));
    if (offlineError(expected)) {
        // The cause stays attached for the caller to test.
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_EQ(withoutTimes(offline + result.error().cause()->message()), withoutTimes(expected));
    }
    if (GetParam().recordLimit > 0ms) {
        EXPECT_GE(took, GetParam().recordLimit * 9 / 10);
    }
    // Whatever the server does, the record is given up on within its limit and a small margin.
    EXPECT_LT(took, 12s);
    EXPECT_FALSE(testsupport::exists(update::paths::active(root)));
    EXPECT_FALSE(testsupport::exists(slot('a')));
    EXPECT_FALSE(testsupport::exists(update::paths::record(root, 'a')));

    heal();
    const base::Result<std::string> next = engine().run();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, exeOf('a'));
    expectInstalled('a', two);
}

TEST_P(RecordFaults, InstalledGameStartsOfflineUnlessTheRecordItselfFails) {
    installOne();
    const testsupport::Tree before = testsupport::snapshot(slot('a'));
    const std::string expected = arm();

    const base::Result<std::string> result = armed().run();

    if (offlineError(expected)) {
        // Any failure to get the record is being offline: the intact installation starts.
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, exeOf('a'));
    } else {
        // A record that arrives and fails is never replaced by the installed one.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), expected);
    }
    expectSlotAUntouched(before);
    EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), "a");
    EXPECT_FALSE(testsupport::exists(slot('b')));
    EXPECT_FALSE(testsupport::exists(update::paths::record(root, 'b')));

    heal();
    const base::Result<std::string> next = engine().run();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, exeOf('b'));
    expectInstalled('b', two);
    expectSlotAUntouched(before);
}

std::string tampered(std::string record) {
    record[record.size() - 3] ^= 1;
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RecordFaults,
    ::testing::Values(
        RecordFault{
            "ServiceUnavailable",
            [](const std::string&) { return Reply::status("HTTP/1.1 503 Service Unavailable", "busy"); },
            offline + "503 Service Unavailable"},
        RecordFault{"InternalServerError",
                    [](const std::string&) { return Reply::status("HTTP/1.1 500 Internal Server Error"); },
                    offline + "500 Internal Server Error"},
        RecordFault{"NotFound", [](const std::string&) { return Reply::status("HTTP/1.1 404 Not Found"); },
                    offline + "404 Not Found"},
        RecordFault{"Gone", [](const std::string&) { return Reply::status("HTTP/1.1 410 Gone"); },
                    offline + "410 Gone"},
        RecordFault{"NoContent", [](const std::string&) { return Reply::status("HTTP/1.1 204 No Content"); },
                    offline + "204 No Content"},
        RecordFault{"NotModified",
                    [](const std::string&) { return Reply::status("HTTP/1.1 304 Not Modified"); },
                    offline + "304 Not Modified"},
        RecordFault{"Found", [](const std::string&) { return Reply::redirect(302, "/windows/elsewhere.vk"); },
                    offline + "302 Found"},
        RecordFault{
            "MovedPermanently",
            [](const std::string&) { return Reply::redirect(301, "https://elsewhere.invalid/current.vk"); },
            offline + "301 Moved Permanently"},
        RecordFault{"ConnectionRefused", nullptr, offline + "{refused}"},
        RecordFault{"BodyCutShort", [](const std::string& r) { return Reply::ok(r).cutAfter(100); },
                    offline + "Get \"{url}\": connection closed after 100 of " +
                        std::to_string(faults::buildTwo().record.size()) + " bytes of the body"},
        RecordFault{"StallsPastTheLimit", [](const std::string& r) { return Reply::ok(r).stallAfter(100); },
                    offline + "Get \"{url}\": time limit of 1 s exceeded", 1s},
        RecordFault{"HeadNeverEnds", [](const std::string& r) { return Reply::ok(r).withEndlessHead(); },
                    offline + "Get \"{url}\": response head larger than 64 KiB"},
        RecordFault{"HeadTrickledAByteAtATime",
                    [](const std::string& r) { return Reply::ok(r).withEndlessHead().trickleHead(1, 50ms); },
                    offline + "Get \"{url}\": time limit of 1 s exceeded", 1s},
        RecordFault{"NineMegabytes", [](const std::string&) { return Reply::ok(std::string(9000000, 'A')); },
                    "invalid release envelope"},
        // Counted after decoding: a small gzip answer that unpacks to 9 MB is cut at the same limit.
        RecordFault{"NineMegabytesGzipped",
                    [](const std::string&) { return Reply::ok(std::string(9000000, 'A')).gzip(); },
                    "invalid release envelope"},
        RecordFault{"TamperedBody", [](const std::string& r) { return Reply::ok(tampered(r)); },
                    "invalid publisher signature"},
        RecordFault{
            "SignedWithAnotherKey",
            [](const std::string& r) { return Reply::ok(std::string(512, 'A') + r.substr(r.find('\n'))); },
            "invalid publisher signature"}),
    [](const ::testing::TestParamInfo<RecordFault>& info) { return std::string(info.param.name); });

// ---- the objects ----

struct ObjectFault {
    const char* name;
    // The answer to every request for build 2's level while the fault is armed, given the request
    // and the object's bytes.
    std::function<Reply(const ReceivedRequest&, const std::string& object)> answer;
    // The exact error; "{url}" stands for the object's address. Empty: the start succeeds.
    std::string error;
    bool partialBefore = false;  // the object's first 40 bytes already in its partial download
    // The "Range" of the next start's request for the object; "{partial}" stands for
    // "bytes=<the partial download's length>-".
    std::string nextRange;
    std::chrono::milliseconds clientLimit{0};  // the installer client's limit; 0: the default
    std::chrono::milliseconds stallWindow{0};  // and its stall window; 0: the default
    friend void PrintTo(const ObjectFault& f, std::ostream* out) { *out << f.name; }
};

class ObjectFaults : public Start, public ::testing::WithParamInterface<ObjectFault> {
protected:
    void SetUp() override {
        installOne();
        server.offer(two);
        server.onObject([this](const ReceivedRequest& r, const std::string& sha) -> std::optional<Reply> {
            std::lock_guard guard(lock);
            if (!armed || sha != testsupport::shaOf(levelTwo.content)) return std::nullopt;
            return GetParam().answer(r, levelTwo.content);
        });
    }
    void disarm() {
        std::lock_guard guard(lock);
        armed = false;
    }
    std::string partial() const { return update::paths::partial(root, testsupport::shaOf(levelTwo.content)); }
    // The "Range" values of the requests for the object, from the `since`-th request on.
    std::vector<std::string> rangesSince(std::size_t since) {
        std::vector<std::string> out;
        const std::vector<ReceivedRequest> all = server.scripted().requests();
        const std::string target = "/windows/objects/" + testsupport::shaOf(levelTwo.content);
        for (std::size_t i = since; i < all.size(); ++i) {
            if (all[i].target == target) out.push_back(all[i].header("Range"));
        }
        return out;
    }

    std::mutex lock;
    bool armed = true;
};

TEST_P(ObjectFaults, UpdateEndsWithItsErrorAndTheNextStartSucceeds) {
    const ObjectFault& f = GetParam();
    const testsupport::Tree before = testsupport::snapshot(slot('a'));
    if (f.partialBefore) testsupport::writeAt(root, fs::baseName(partial()), levelTwo.content.substr(0, 40));
    const std::string url = baseURL + "objects/" + testsupport::shaOf(levelTwo.content);

    const base::Result<std::string> result = engine(f.clientLimit, f.stallWindow).run();

    if (f.error.empty()) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, exeOf('b'));
        expectInstalled('b', two);
        expectSlotAUntouched(before);
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), replaced(f.error, "{url}", url));
    // Nothing of the installation is lost: the pointer and slot a are as they were; slot b holds
    // the new record and what was placed before the fault.
    EXPECT_EQ(testsupport::contentOf(update::paths::active(root)), "a");
    expectSlotAUntouched(before);
    EXPECT_EQ(testsupport::contentOf(update::paths::record(root, 'b')), two.record);
    EXPECT_EQ(testsupport::contentOf(testsupport::at(slot('b'), common.path)), common.content);
    EXPECT_FALSE(testsupport::exists(testsupport::at(slot('b'), levelTwo.path)));

    disarm();
    const base::Result<std::optional<fs::Info>> left = [&]() -> base::Result<std::optional<fs::Info>> {
        base::Result<fs::Info> info = fs::linkStatus(partial());
        if (!info) return std::optional<fs::Info>();
        return std::optional<fs::Info>(*info);
    }();
    const std::string expectedRange =
        f.nextRange == "{partial}" && *left ? "bytes=" + std::to_string((*left)->size) + "-" : f.nextRange;
    const std::size_t mark = server.scripted().requestCount();
    const base::Result<std::string> next = engine().run();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, exeOf('b'));
    expectInstalled('b', two);
    expectSlotAUntouched(before);
    EXPECT_EQ(rangesSince(mark), std::vector<std::string>{expectedRange});
}

Reply partialContent(const std::string& body, const std::string& contentRange) {
    Reply r = Reply::status("HTTP/1.1 206 Partial Content", body);
    if (!contentRange.empty()) r.withHeader("Content-Range", contentRange);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ObjectFaults,
    ::testing::Values(
        // Gone for good: the one repeat of the attempt meets it again.
        ObjectFault{"NotFound",
                    [](const ReceivedRequest&, const std::string&) {
                        return Reply::status("HTTP/1.1 404 Not Found");
                    },
                    "release changed during download"},
        ObjectFault{
            "Gone",
            [](const ReceivedRequest&, const std::string&) { return Reply::status("HTTP/1.1 410 Gone"); },
            "release changed during download", true, "bytes=40-"},
        ObjectFault{"InternalServerError",
                    [](const ReceivedRequest&, const std::string&) {
                        return Reply::status("HTTP/1.1 500 Internal Server Error");
                    },
                    "download failed (500 Internal Server Error)"},
        ObjectFault{"BadGateway",
                    [](const ReceivedRequest&, const std::string&) {
                        return Reply::status("HTTP/1.1 502 Bad Gateway");
                    },
                    "download failed (502 Bad Gateway)"},
        ObjectFault{"ServiceUnavailable",
                    [](const ReceivedRequest&, const std::string&) {
                        return Reply::status("HTTP/1.1 503 Service Unavailable", "busy");
                    },
                    "download failed (503 Service Unavailable)", true, "bytes=40-"},
        ObjectFault{"RangeNotSatisfiable",
                    [](const ReceivedRequest&, const std::string&) {
                        return Reply::status("HTTP/1.1 416 Range Not Satisfiable")
                            .withHeader("Content-Range", "bytes */5000");
                    },
                    "download failed (416 Range Not Satisfiable)", true, "bytes=40-"},
        ObjectFault{"ContentRangeFromAnotherByte",
                    [](const ReceivedRequest&, const std::string& o) {
                        return partialContent(o.substr(30), "bytes 30-4999/5000");
                    },
                    "download failed (206 Partial Content)", true, "bytes=40-"},
        ObjectFault{
            "ContentRangeMissing",
            [](const ReceivedRequest&, const std::string& o) { return partialContent(o.substr(40), ""); },
            "download failed (206 Partial Content)", true, "bytes=40-"},
        ObjectFault{"Found",
                    [](const ReceivedRequest&, const std::string&) {
                        return Reply::redirect(302, "/elsewhere/object");
                    },
                    "download failed (302 Found)"},
        ObjectFault{"BodyEndsEarly",
                    [](const ReceivedRequest&, const std::string& o) { return Reply::ok(o.substr(0, 1200)); },
                    "incomplete transfer", false, "bytes=1200-"},
        ObjectFault{"ConnectionCutMidBody",
                    [](const ReceivedRequest&, const std::string& o) { return Reply::ok(o).cutAfter(1200); },
                    "Get \"{url}\": connection closed after 1200 of 5000 bytes of the body", false,
                    "bytes=1200-"},
        ObjectFault{"OneByteTooMany",
                    [](const ReceivedRequest&, const std::string& o) { return Reply::ok(o + "!"); },
                    "incomplete transfer"},
        ObjectFault{"OneByteTooManyOnResume",
                    [](const ReceivedRequest&, const std::string& o) {
                        return partialContent(o.substr(40) + "!", "bytes 40-4999/5000");
                    },
                    "incomplete transfer", true, ""},
        ObjectFault{"BytesThatFailVerification",
                    [](const ReceivedRequest&, const std::string&) { return Reply::ok(bytes(5000, 'x')); },
                    "file verification failed"},
        ObjectFault{"SlowTrickle",
                    [](const ReceivedRequest& r, const std::string& o) {
                        return testsupport::rangeReply(r, o).trickle(250, 10ms);
                    },
                    ""},
        ObjectFault{"TrickleBeyondTheClientLimit",
                    [](const ReceivedRequest& r, const std::string& o) {
                        return testsupport::rangeReply(r, o).trickle(100, 60ms);
                    },
                    "Get \"{url}\": time limit of 1 s exceeded", false, "{partial}", 1s},
        ObjectFault{"StallBeyondTheClientLimit",
                    [](const ReceivedRequest& r, const std::string& o) {
                        return testsupport::rangeReply(r, o).stallAfter(2000);
                    },
                    "Get \"{url}\": time limit of 1 s exceeded", false, "bytes=2000-", 1s},
        // The stall rule, its window shortened to 1 s for the test: the partial download stays, and
        // the next start asks for the rest.
        ObjectFault{"StallWithinTheClientLimit",
                    [](const ReceivedRequest& r, const std::string& o) {
                        return testsupport::rangeReply(r, o).stallAfter(2000);
                    },
                    "Get \"{url}\": download stalled: less than 1024 bytes in 1 s", false, "bytes=2000-", 0ms,
                    1s},
        ObjectFault{"StallOnResume",
                    [](const ReceivedRequest& r, const std::string& o) {
                        return testsupport::rangeReply(r, o).stallAfter(1000);
                    },
                    "Get \"{url}\": download stalled: less than 1024 bytes in 1 s", true, "bytes=1040-", 0ms,
                    1s},
        ObjectFault{"TrickleBelowTheStallRate",
                    [](const ReceivedRequest& r, const std::string& o) {
                        return testsupport::rangeReply(r, o).trickle(1, 50ms);
                    },
                    "Get \"{url}\": download stalled: less than 1024 bytes in 1 s", false, "{partial}", 0ms,
                    1s},
        ObjectFault{
            "HeadNeverEnds",
            [](const ReceivedRequest&, const std::string& o) { return Reply::ok(o).withEndlessHead(); },
            "Get \"{url}\": response head larger than 64 KiB"}),
    [](const ::testing::TestParamInfo<ObjectFault>& info) { return std::string(info.param.name); });

// An object gone in the middle of an update because the publisher put out build 3 meanwhile: the
// one repeat of the attempt fetches build 3 and installs it into the same slot, removing what
// build 2's attempt had placed there and build 3 no longer lists.
TEST_F(Start, GoneInTheMiddleOfAnUpdateInstallsTheNewerRelease) {
    installOne();
    const testsupport::Tree before = testsupport::snapshot(slot('a'));
    const GameFile levelThree{"data/levels/first.pak", bytes(5000, '3')};
    const Published three = testsupport::publish({exe, levelThree, theme, empty}, 3);
    server.offer(two);
    std::mutex lock;
    bool switched = false;
    server.onObject([&](const ReceivedRequest&, const std::string& sha) -> std::optional<Reply> {
        std::lock_guard guard(lock);
        if (switched || sha != testsupport::shaOf(levelTwo.content)) return std::nullopt;
        switched = true;
        server.offer(three);
        return Reply::status("HTTP/1.1 410 Gone");
    });

    const base::Result<std::string> result = engine().run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, exeOf('b'));
    EXPECT_EQ(server.indexRequests(), 2);
    expectInstalled('b', three);
    // Build 2's copy of the common data, placed before the 410, is gone with build 2.
    EXPECT_FALSE(testsupport::exists(testsupport::at(slot('b'), common.path)));
    expectSlotAUntouched(before);
}

}  // namespace
