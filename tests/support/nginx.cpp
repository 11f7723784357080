/*
 * Gives tests the addresses and folders of a running nginx and a client that accepts its
 * certificate. The server itself is started elsewhere; the link is the "ports" file in the build
 * tree's nginx folder, which is read once and then serves every port and URL function. Files reach
 * the server through put, which writes straight into the served folder. Call running() first where
 * the fixture may be absent, since the port functions throw without it.
 */
#include "tests/support/nginx.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "platform/http_testing.h"
#include "tests/support/env.h"

#ifdef _WIN32
#include <windows.h>
// wincrypt.h needs windows.h first.
#include <wincrypt.h>
#endif

namespace testsupport::nginx {

namespace {

std::filesystem::path folder() { return std::filesystem::path(binaryDir()) / "nginx"; }

struct Ports {
    int http = 0;
    int https = 0;
    int untrusted = 0;
    int streams = 0;
};

// The ports that the fixture wrote when it started.
const Ports& ports() {
    // Read at the first call and kept for the process. If the file is missing, the reads fail and
    // the ports stay 0.
    static const Ports value = [] {
        Ports p;
        std::ifstream in(folder() / "ports");
        in >> p.http >> p.https >> p.untrusted >> p.streams;
        return p;
    }();
    // Checked outside the initializer, so the zero value is kept and every later call throws as
    // well, even if the file has appeared since.
    if (value.http == 0)
        throw std::runtime_error("the nginx fixture is not running (no " + (folder() / "ports").string() +
                                 ")");
    return value;
}

#ifdef _WIN32
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds the test authority to the prefix's machine root store, where WinHTTP's chain check finds it.
void trustInRootStore(const std::string& pem) {
    // The first call has no buffer and only asks for the decoded size; the second fills a string
    // of that size.
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr)) {
        throw std::runtime_error("test authority: not a PEM certificate");
    }
    std::string der(size, '\0');
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) throw std::runtime_error("test authority: cannot open the Root store");
    // Replaces a certificate already in the store, so repeated runs in one prefix do not fail on
    // it.
    BOOL added =
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // Closed before the result is tested, so the throw below does not leak the store handle.
    CertCloseStore(store, 0);
    if (!added) throw std::runtime_error("test authority: cannot add it to the Root store");
}
#endif

}  // namespace

bool running() { return std::filesystem::exists(folder() / "ports"); }

int httpPort() { return ports().http; }
int httpsPort() { return ports().https; }
int untrustedPort() { return ports().untrusted; }
int streamsPort() { return ports().streams; }

std::string httpUrl(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(httpPort()) + std::string(path);
}
std::string httpsUrl(std::string_view path) {
    return "https://localhost:" + std::to_string(httpsPort()) + std::string(path);
}
std::string untrustedUrl(std::string_view path) {
    return "https://localhost:" + std::to_string(untrustedPort()) + std::string(path);
}
std::string streamsUrl(std::string_view path) {
    return "https://localhost:" + std::to_string(streamsPort()) + std::string(path);
}
std::string streamsLog() { return (folder() / "logs" / "streams.log").string(); }

std::string root() { return (folder() / "www").string(); }

void put(std::string_view relative, std::string_view bytes) {
    // `relative` must not begin with "/": joining a rooted path would discard the served folder.
    std::filesystem::path path = std::filesystem::path(root()) / std::filesystem::path(std::string(relative));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out errors of buffered writes and lets a request made right after put
    // see the whole file.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string authority() { return (folder() / "tls" / "trusted-ca.pem").string(); }

platform::http::Client trustingClient(platform::http::ClientOptions options) {
#ifdef _WIN32
    static std::once_flag once;
    // The store must hold the authority before the client connects. If adding it throws, the flag
    // stays unset and the next call tries again.
    std::call_once(once, [] { trustInRootStore(readAll(authority())); });
    return platform::http::Client(options);
#else
    return platform::http::testing::trustingClient(options, authority());
#endif
}

}  // namespace testsupport::nginx
