// The HTTP client against a real nginx: range requests, gzip from a real server, and HTTPS with
// the test authority.
#include "tests/support/nginx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/http_testing.h"

namespace {

namespace nginx = testsupport::nginx;
using platform::http::Client;

platform::http::Request get(const std::string& url, std::vector<platform::http::Header> headers = {}) {
    auto request = platform::http::newRequest("GET", url);
    EXPECT_TRUE(request.has_value()) << url;
    request->headers = std::move(headers);
    return *request;
}

std::string binary(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return s;
}

std::string text(std::size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i)
        s += "{\"Path\": \"data/file" + std::to_string(i) + ".pak\", \"Size\": 1}\n";
    s.resize(size);
    return s;
}

class NginxTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nginx::running()) << "the nginx fixture is not running"; }
};

TEST_F(NginxTest, RangeRequestGetsTheTailWithItsContentRange) {
    const std::string object = binary(1000);
    nginx::put("http/objects/range.bin", object);
    Client client;
    auto response = client.send(get(nginx::httpUrl("/http/objects/range.bin"),
                                    {{"Accept-Encoding", "identity"}, {"Range", "bytes=400-"}}));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status(), 206);
    EXPECT_EQ(response->statusLine(), "206 Partial Content");
    EXPECT_EQ(response->header("Content-Range"), "bytes 400-999/1000");
    auto body = platform::http::readLimited(*response, 2000);
    EXPECT_FALSE(body.error.has_value());
    EXPECT_TRUE(body.bytes == object.substr(400)) << body.bytes.size() << " bytes";
}

TEST_F(NginxTest, GzipFromTheServerIsDecodedWhenOfferedAndLeftAloneUnderIdentity) {
    const std::string record = text(40000);
    nginx::put("http/current.vk", record);
    Client client;

    auto offered = client.send(get(nginx::httpUrl("/http/current.vk")));
    ASSERT_TRUE(offered.has_value()) << offered.error().message();
    EXPECT_EQ(offered->header("Content-Encoding"), "gzip");  // it really came compressed
    auto decoded = platform::http::readLimited(*offered, 1 << 20);
    EXPECT_FALSE(decoded.error.has_value()) << decoded.error->message();
    EXPECT_TRUE(decoded.bytes == record) << decoded.bytes.size() << " bytes";
    offered->close();

    auto identity = client.send(get(nginx::httpUrl("/http/current.vk"), {{"Accept-Encoding", "identity"}}));
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    EXPECT_EQ(identity->header("Content-Encoding"), "");
    EXPECT_EQ(identity->header("Content-Length"), std::to_string(record.size()));
    auto plain = platform::http::readLimited(*identity, 1 << 20);
    EXPECT_FALSE(plain.error.has_value());
    EXPECT_TRUE(plain.bytes == record) << plain.bytes.size() << " bytes";
}

TEST_F(NginxTest, HttpsWorksWithTheTestAuthority) {
    nginx::put("http/tls.txt", "over TLS");
    Client client = nginx::trustingClient();
    auto response = client.send(get(nginx::httpsUrl("/http/tls.txt")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    auto body = platform::http::readLimited(*response, 100);
    EXPECT_FALSE(body.error.has_value());
    EXPECT_EQ(body.bytes, "over TLS");
}

// A send that failed inside the TLS library, before anything of the request went out, is tried
// once more on a new connection, and the answer comes whole; a second failure in a row is the
// request's own error.
TEST_F(NginxTest, AHandshakeFailedInsideTheTlsLibraryIsTriedOnceMore) {
#ifndef _WIN32
    GTEST_SKIP() << "the failure is one of Wine's TLS provider, met by the WinHTTP back end";
#else
    namespace seam = platform::http::testing;
    nginx::put("http/once.txt", "once more");
    const Client client = nginx::trustingClient();
    const std::string url = nginx::httpsUrl("/http/once.txt");

    seam::failHandshakesInside(1);
    auto response = client.send(get(url));
    EXPECT_EQ(seam::failHandshakesInside(0), 0);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    auto body = platform::http::readLimited(*response, 100);
    EXPECT_FALSE(body.error.has_value());
    EXPECT_EQ(body.bytes, "once more");

    seam::failHandshakesInside(3);
    auto failed = client.send(get(url));
    EXPECT_EQ(seam::failHandshakesInside(0), 1) << "tried other than twice";
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(platform::http::isTimeout(failed.error()));
    EXPECT_EQ(failed.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << failed.error().message();
#endif
}

TEST_F(NginxTest, HttpsFailsForACertificateOfAnAuthorityNobodyTrusts) {
    nginx::put("http/tls.txt", "over TLS");
    Client client = nginx::trustingClient();
    const std::string url = nginx::untrustedUrl("/http/tls.txt");
    auto response = client.send(get(url));
    ASSERT_FALSE(response.has_value()) << "an untrusted certificate was accepted";
    EXPECT_FALSE(platform::http::isTimeout(response.error()));
    EXPECT_EQ(response.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << response.error().message();
}

#ifndef _WIN32
// Under Wine the authority, once in the prefix's root store, is trusted by every client; the
// untrusted server above shows the refusal there.
TEST_F(NginxTest, HttpsFailsWithoutTheTestAuthority) {
    nginx::put("http/tls.txt", "over TLS");
    Client client;
    auto response = client.send(get(nginx::httpsUrl("/http/tls.txt")));
    ASSERT_FALSE(response.has_value()) << "the test authority is trusted without being asked for";
    EXPECT_FALSE(platform::http::isTimeout(response.error()));
}
#endif

// Over HTTP/2 the responses of one client are streams of one connection. Every body is larger
// than what a transfer buffers before it pauses, and they are read last one first: a stream that
// waits for its reader holds up none of the others; gzip is still offered and decoded.
TEST_F(NginxTest, ResponsesOfOneClientAreStreamsOfOneConnectionOverHttp2) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's WinHTTP offers no HTTP/2";
#endif
    const std::string object = binary(3 << 20);
    const std::string record = text(40000);
    nginx::put("http/streams/big.bin", object);
    nginx::put("http/streams/current.vk", record);
    const Client client = nginx::trustingClient();
    // The requests of this run alone, in a log that the fixture keeps for every run.
    const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::vector<platform::http::Response> responses;
    for (int i = 0; i < 12; ++i) {
        const std::string path = i % 3 == 2 ? "/http/streams/current.vk?" : "/http/streams/big.bin?";
        auto response = client.send(get(nginx::streamsUrl(path + run + "-" + std::to_string(i))));
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(response->status(), 200);
        responses.push_back(std::move(*response));
    }
    EXPECT_TRUE(client.multiplexes());
    for (int i = 11; i >= 0; --i) {
        auto body = platform::http::readLimited(responses[i], 4 << 20);
        EXPECT_FALSE(body.error.has_value()) << body.error->message();
        EXPECT_TRUE(body.bytes == (i % 3 == 2 ? record : object))
            << i << ": " << body.bytes.size() << " bytes";
    }
    std::set<std::string> connections;
    std::ifstream lines(nginx::streamsLog());
    int requests = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("?" + run + "-") == std::string::npos) continue;
        ++requests;
        connections.insert(line.substr(0, line.find(' ')));
        EXPECT_NE(line.find(" HTTP/2.0\""), std::string::npos) << line;
    }
    EXPECT_EQ(requests, 12);
    EXPECT_EQ(connections.size(), 1U);
}

}  // namespace
