#pragma once
// The test nginx: real static serving with range requests, gzip and HTTPS. ctest starts it as the
// fixture "nginx" (tests/support/nginx-fixture); a suite that uses it says so in its suite.cmake:
//     set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED nginx)
// It serves one folder of the build tree on 127.0.0.1: plain http, https with a localhost
// certificate of the test authority, https with a certificate that nobody trusts, and https with
// the trusted certificate that offers HTTP/2 (ALPN), logging the connection of each request, and
// sending at most 16 KiB a second per request below /slow/. Tests put their files into the folder
// at test time, each below a name of its own.
//
//   testsupport::nginx::put("mysuite/current.vk", bytes);
//   platform::http::Client client = testsupport::nginx::trustingClient();
//   auto request = platform::http::newRequest("GET", testsupport::nginx::httpsUrl("/mysuite/current.vk"));
#include <string>
#include <string_view>

#include "platform/http.h"

namespace testsupport::nginx {

// False when the fixture is not running (the ports file is missing).
bool running();

int httpPort();
int httpsPort();
int untrustedPort();
int streamsPort();

// "http://127.0.0.1:<port><path>", "https://localhost:<port><path>" and the same for the
// untrusted certificate; `path` starts with "/".
std::string httpUrl(std::string_view path);
std::string httpsUrl(std::string_view path);
std::string untrustedUrl(std::string_view path);
std::string streamsUrl(std::string_view path);
// The HTTP/2 listener's log, as the test program sees it: one line per request,
//   <connection> <msec> <request_time> <status> "<request line>" "<Range>" "<Content-Range>"
std::string streamsLog();

// The served folder, as the test program sees it (a Z: path under Wine).
std::string root();
// Writes a file below the served folder (parents made); `relative` uses "/".
void put(std::string_view relative, std::string_view bytes);

// The PEM file of the test authority, as the test program sees it.
std::string authority();
// A client that trusts the test authority: through platform::http::testing on Linux; under Wine
// the authority is added to the prefix's LocalMachine "Root" store (once per process) and the
// client is a plain one.
platform::http::Client trustingClient(platform::http::ClientOptions options = {});

}  // namespace testsupport::nginx
