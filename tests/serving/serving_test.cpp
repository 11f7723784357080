// Serving a release as the README says: its nginx and Caddy snippets, taken from the README and
// served on loopback, answer current.vk with "no-cache", objects with a long immutable lifetime,
// range requests with 206, and TLS 1.2. A Varnish cache with its default configuration in front of
// an origin without those headers keeps serving the old record after a publish, and
// install --expect-build catches it; in front of the README's nginx it serves the new one.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/env.h"
#include "tests/support/installation.h"
#include "tests/support/nginx.h"
#include "tests/support/releases.h"

#endif

namespace {

#ifndef _WIN32

namespace fs = std::filesystem;
using testsupport::GameFile;

// Ports of this build tree: the README's nginx over https and as a plain origin, Caddy, and the
// two caches.
constexpr int nginxTlsPort = VK_SERVING_PORT;
// Every server of this file gets its own offset from one base, so the six ports from
// VK_SERVING_PORT to VK_SERVING_PORT + 5 must be free on loopback. A new server needs an offset
// not used here.
constexpr int nginxOriginPort = VK_SERVING_PORT + 1;
constexpr int caddyPort = VK_SERVING_PORT + 2;
constexpr int caddyHttpPort = VK_SERVING_PORT + 3;
constexpr int staleCachePort = VK_SERVING_PORT + 4;
constexpr int freshCachePort = VK_SERVING_PORT + 5;

// A file that contentOf cannot give reads as an empty string, which lets the result go straight
// into failure messages and comparisons.
std::string read(const std::string& path) { return testsupport::contentOf(path).value_or(""); }

// HTTP header names may come in either case, so answers are lowered once and then matched against
// fixed lower-case text. The cast to unsigned char is needed because tolower is undefined for
// negative values, which a plain char can hold.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The fenced block of `info` in the README's section on serving a release.
std::string readmeSnippet(const std::string& info) {
    const std::string readme = read(testsupport::sourceDir() + "/README.md");
    const std::size_t section = readme.find("\n## Serving a release\n");
    if (section == std::string::npos) return "";
    // The newlines on both sides make the info string match as a whole: a block marked
    // "nginx-extra" is not taken for "nginx".
    const std::string fence = "\n```" + info + "\n";
    const std::size_t start = readme.find(fence, section);
    // The search starts one past the section's own heading, which would otherwise be found again.
    // Without a later heading the section runs to the end of the file.
    const std::size_t next = readme.find("\n## ", section + 1);
    // A fence found after the next heading belongs to another section and counts as absent. The
    // empty result then makes adapted() report every text it looks for.
    if (start == std::string::npos || (next != std::string::npos && start > next)) return "";
    const std::size_t end = readme.find("\n```\n", start + fence.size());
    if (end == std::string::npos) return "";
    // The + 1 keeps the block's last newline, so that text put after the snippet starts on its own
    // line. With the 10-character fence for "nginx" at 100 and the closing one found at 250, this
    // takes 141 characters from 110.
    return readme.substr(start + fence.size(), end - start - fence.size() + 1);
}

// The snippet with this machine's ports, certificates and folders in place of the README's; each
// README text must be there, so that the README cannot drift from what is tested.
std::string adapted(std::string snippet, const std::vector<std::pair<std::string, std::string>>& changes) {
    // Changes apply in the order given, each to the first match only, and a later one searches
    // text that earlier ones have already altered.
    for (const auto& [from, to] : changes) {
        const std::size_t at = snippet.find(from);
        // The failure is not fatal and the loop goes on, so one run names every README text that
        // has gone missing.
        if (at == std::string::npos) {
            ADD_FAILURE() << "the README's snippet no longer holds \"" << from << "\":\n" << snippet;
            continue;
        }
        snippet.replace(at, from.size(), to);
    }
    return snippet;
}

// Tells whether something accepts TCP connections on this loopback port. The connection is closed
// at once and no request is sent, so it serves TLS and plain ports alike.
bool listening(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
}

// A server that this test starts, under a watchdog that ends it should the test never get to,
// and stops with SIGTERM, which the watchdog passes on.
class Server {
public:
    // The constructor returns only when all ports accept connections, the process has ended or 30
    // seconds have passed. It cannot use ASSERT, which returns a value-less result from void
    // functions only, so callers must check up() before they use the server.
    Server(std::string name, const std::vector<std::string>& command, const std::vector<int>& ports,
           const std::string& log)
        : name_(std::move(name)), log_(log), child_(VK_TIMEOUT, withWatchdog(command), log) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::all_of(ports.begin(), ports.end(), listening)) {
            // The wait does two jobs: it spaces the port checks 50 ms apart, and it notices a
            // server that exits early, for example over a bad configuration, without sitting out
            // the whole deadline.
            if (child_.wait(std::chrono::milliseconds(50)) || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << name_ << " is not listening:\n" << read(log_);
                return;
            }
        }
        up_ = true;
    }
    // One object stands for one running process, because the destructor stops it.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // This also runs after a failed start, as the constructor still completes then. Waiting for
    // the exit means the ports are released before a test goes on to its next server; only a
    // process that outlasts 30 seconds is killed.
    ~Server() {
        child_.terminate();
        if (!child_.wait(std::chrono::seconds(30))) child_.kill();
    }
    bool up() const { return up_; }

private:
    static std::vector<std::string> withWatchdog(const std::vector<std::string>& command) {
        // The first argument is the watchdog's limit in seconds, followed by the command it runs.
        // The command has to stay in the foreground, or the watchdog would lose hold of it; hence
        // "daemon off;" for nginx and -F for Varnish.
        std::vector<std::string> arguments{"600"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return arguments;
    }

    std::string name_;
    std::string log_;
    testsupport::ChildProcess child_;
    // Stays false on the constructor's early return.
    bool up_ = false;
};

// The exit code is curl's and says whether the exchange worked at all; an HTTP error such as 404
// still exits with 0 here, so the status has to be checked separately.
struct Answer {
    int exitCode = -1;
    std::string status;   // the HTTP status code
    std::string headers;  // in lower case
    std::string body;
    std::string err;
};

class Serving : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on the
    // programs, the nginx fixture and a key pair being there.
    void SetUp() override {
        for (const char* program : {VK_NGINX, VK_CADDY, VK_VARNISHD, VK_CURL, VK_TIMEOUT, VK_ENV}) {
            ASSERT_FALSE(std::string(program).empty())
                << "nginx, caddy, varnish and curl are needed (scripts/bootstrap)";
        }
        ASSERT_TRUE(testsupport::nginx::running()) << "the nginx fixture is not running";
        // Writes both halves that the helpers use: publish() signs with publisher-private.pem and
        // install() checks with publisher-key.xml, so both must come from the same run.
        ASSERT_EQ(tool({"keygen", "--out", keys}).exitCode, 0);
    }

    testsupport::ProgramRun tool(const std::vector<std::string>& arguments) {
        // The counter gives each run its own output files, so a later run does not overwrite what
        // an earlier one left for a failing test.
        static std::atomic<int> runs{0};
        const std::string run = std::to_string(runs++);
        return testsupport::runToEnd(VK_RELEASE_TOOL, arguments, work + "/tool-out-" + run + ".txt",
                                     work + "/tool-err-" + run + ".txt");
    }

    void publish(int build, const std::vector<GameFile>& files, const std::string& site) {
        const std::string game = work + "/game-" + std::to_string(build);
        // The folder is written once per build number. Publishing the same build to a second site
        // reuses it, and `files` is then ignored, so a test must not give one build two different
        // contents.
        if (!fs::exists(game)) {
            fs::create_directories(game);
            testsupport::writeFiles(game, files);
        }
        const testsupport::ProgramRun r =
            tool({"publish", "--key", keys + "/publisher-private.pem", "--build", std::to_string(build),
                  "--game", game, "--out", site});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // `data` plays the part of one player's folder; a folder not used before makes a new player,
    // who has nothing installed yet.
    testsupport::ProgramRun install(const std::string& baseURL, const std::string& data, int expected) {
        return tool({"install", "--key", keys + "/publisher-key.xml", "--base-url", baseURL, "--data", data,
                     "--expect-build", std::to_string(expected)});
    }

    // One https request by curl, held to TLS 1.2, trusting the test authority only.
    Answer get(int port, const std::string& path, const std::string& range = "") {
        static std::atomic<int> runs{0};
        const std::string run = std::to_string(runs++);
        const std::string headers = work + "/curl-headers-" + run + ".txt";
        const std::string body = work + "/curl-body-" + run + ".bin";
        std::vector<std::string> arguments{"-sS",       "--tlsv1.2",
                                           "--tls-max", "1.2",
                                           "--cacert",  testsupport::nginx::authority(),
                                           "--resolve", "localhost:" + std::to_string(port) + ":127.0.0.1",
                                           "-D",        headers,
                                           "-o",        body,
                                           "-w",        "%{http_code}"};
        if (!range.empty()) arguments.insert(arguments.end(), {"-r", range});
        arguments.push_back("https://localhost:" + std::to_string(port) + path);
        const testsupport::ProgramRun r = testsupport::runToEnd(
            VK_CURL, arguments, work + "/curl-out-" + run + ".txt", work + "/curl-err-" + run + ".txt");
        return {r.exitCode, r.out, lower(read(headers)), read(body), r.err};
    }

    // Checks the answers of a server that serves `site` on https `port`.
    void expectServedAsTheReadmeSays(int port, const std::string& site, const GameFile& big) {
        const std::string object = "/windows/objects/" + testsupport::entryOf(big).SHA256;

        Answer record = get(port, "/windows/current.vk");
        // A failed handshake shows up as a nonzero exit of curl, without any HTTP answer, so the
        // checks below would have nothing to look at.
        ASSERT_EQ(record.exitCode, 0) << "no TLS 1.2? " << record.err;
        EXPECT_EQ(record.status, "200");
        // The leading newline and the closing "\r\n" pin the whole header line: an extra directive
        // after no-cache would fail the check.
        EXPECT_NE(record.headers.find("\ncache-control: no-cache\r\n"), std::string::npos) << record.headers;
        EXPECT_EQ(record.body, read(site + "/windows/current.vk"));

        Answer whole = get(port, object);
        EXPECT_EQ(whole.status, "200");
        // The lifetime is 365 days in seconds. It suits objects because their path is the SHA-256
        // of the content: changed content gets a new path, whereas current.vk keeps its path and
        // changes.
        EXPECT_NE(whole.headers.find("\ncache-control: public, max-age=31536000, immutable\r\n"),
                  std::string::npos)
            << whole.headers;
        EXPECT_EQ(whole.body, big.content);

        // Both ends of a byte range are inclusive, so 1000-54321 is 54321 - 1000 + 1 = 53322
        // bytes. For the 204803 bytes of noise the header must read "bytes 1000-54321/204803".
        // Both ends must lie inside the file.
        const std::size_t from = 1000;
        const std::size_t to = 54321;
        Answer part = get(port, object, std::to_string(from) + "-" + std::to_string(to));
        EXPECT_EQ(part.status, "206");
        EXPECT_NE(part.headers.find("\ncontent-range: bytes " + std::to_string(from) + "-" +
                                    std::to_string(to) + "/" + std::to_string(big.content.size()) + "\r\n"),
                  std::string::npos)
            << part.headers;
        EXPECT_EQ(part.body, big.content.substr(from, to - from + 1));
    }

    std::string tls(const std::string& file) { return testsupport::binaryDir() + "/nginx/tls/" + file; }

    // The README's nginx, serving `site` over https and as a plain origin.
    std::unique_ptr<Server> readmeNginx(const std::string& site) {
        const std::string dir = work + "/nginx";
        // nginx creates the temporary folders named in the configuration but not their parent.
        fs::create_directories(dir + "/tmp");
        const std::string server =
            adapted(readmeSnippet("nginx"),
                    {{"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(nginxTlsPort) + " ssl;"},
                     {"listen 127.0.0.1:8080;", "listen 127.0.0.1:" + std::to_string(nginxOriginPort) + ";"},
                     {"/etc/ssl/vor-kalimet/fullchain.pem", tls("trusted-localhost.pem")},
                     {"/etc/ssl/vor-kalimet/privkey.pem", tls("trusted-localhost.key")},
                     {"root /srv/vor-kalimet;", "root " + site + ";"}});
        // The snippet holds only what belongs inside http, so the rest is built around it, with
        // every path nginx writes to kept under `dir`. Started as root, nginx would hand its
        // workers to an unprivileged account, which may not be able to read the test's folders;
        // other users cannot switch accounts, so the line is left out for them.
        const std::string config =
            std::string(getuid() == 0 ? "user root root;\n" : "") + "worker_processes 1;\nerror_log " + dir +
            "/error.log;\npid " + dir +
            "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
            "  client_body_temp_path " +
            dir + "/tmp/body;\n  proxy_temp_path " + dir + "/tmp/proxy;\n  fastcgi_temp_path " + dir +
            "/tmp/fastcgi;\n  uwsgi_temp_path " + dir + "/tmp/uwsgi;\n  scgi_temp_path " + dir +
            "/tmp/scgi;\n"
            "  default_type application/octet-stream;\n" +
            server + "}\n";
        testsupport::writeAt(dir, "nginx.conf", config);
        return std::make_unique<Server>(
            "the README's nginx",
            std::vector<std::string>{VK_NGINX, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf",
                                     "-g", "daemon off;"},
            std::vector<int>{nginxTlsPort, nginxOriginPort}, dir + "/log.txt");
    }

    std::unique_ptr<Server> readmeCaddy(const std::string& site) {
        const std::string dir = work + "/caddy";
        fs::create_directories(dir);
        // Caddy requires the global options block to come first in the file. It turns off the
        // admin endpoint and the redirect from http, and keeps Caddy from installing a root
        // certificate on the machine.
        const std::string options = "{\n    admin off\n    http_port " + std::to_string(caddyHttpPort) +
                                    "\n    https_port " + std::to_string(caddyPort) +
                                    "\n    auto_https disable_redirects\n    skip_install_trust\n}\n";
        // The bind line is added along with the site address, so that Caddy listens on loopback
        // only.
        const std::string server =
            adapted(readmeSnippet("caddyfile"),
                    {{"downloads.example.com {",
                      "https://localhost:" + std::to_string(caddyPort) + " {\n    bind 127.0.0.1"},
                     {"/srv/vor-kalimet", site},
                     {"/etc/ssl/vor-kalimet/fullchain.pem", tls("trusted-localhost.pem")},
                     {"/etc/ssl/vor-kalimet/privkey.pem", tls("trusted-localhost.key")}});
        testsupport::writeAt(dir, "Caddyfile", options + server);
        return std::make_unique<Server>(
            "the README's Caddy",
            std::vector<std::string>{VK_ENV, "HOME=" + dir, "XDG_DATA_HOME=" + dir + "/data",
                                     "XDG_CONFIG_HOME=" + dir + "/config", VK_CADDY, "run", "--config",
                                     dir + "/Caddyfile", "--adapter", "caddyfile"},
            std::vector<int>{caddyPort}, dir + "/log.txt");
    }

    // Varnish with its default configuration in front of a plain http origin on `origin`.
    std::unique_ptr<Server> varnish(const std::string& name, int port, int origin) {
        const std::string dir = work + "/varnish-" + name;
        fs::create_directories(dir);
        // With -n the working files stay in the test's folder, and -b names the origin directly
        // instead of a VCL file, which leaves Varnish's built-in rules in force.
        return std::make_unique<Server>("Varnish (" + name + ")",
                                        std::vector<std::string>{VK_VARNISHD, "-F", "-j", "none", "-a",
                                                                 "127.0.0.1:" + std::to_string(port), "-b",
                                                                 "127.0.0.1:" + std::to_string(origin), "-n",
                                                                 dir + "/work", "-s", "malloc,64m"},
                                        std::vector<int>{port}, dir + "/log.txt");
    }

    static std::vector<GameFile> game(const std::string& level) {
        // The fixed seed yields the same noise on each call, so two builds made here differ only
        // in data/level.txt. The size, 200 * 1024 + 3 = 204803 bytes, leaves room for the range
        // request.
        std::mt19937 random(7);
        std::string noise(200 * 1024 + 3, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        return testsupport::withFile(
            testsupport::withFile(testsupport::sampleGame(), "data/noise.bin", noise), "data/level.txt",
            level);
    }

    // Must stay declared before `keys`, whose initialiser uses it: members are initialised in
    // order of declaration.
    std::string work = fs::canonical(testsupport::scratchFolder("serving")).string();
    std::string keys = work + "/keys";
};

TEST_F(Serving, ReadmeSnippetsGiveTheHeadersRangesAndTls12) {
    const std::vector<GameFile> files = game("level 1");
    // game() adds the noise before the level file, which puts it second from the end; the next
    // line guards that order.
    const GameFile& big = files[files.size() - 2];
    ASSERT_EQ(big.path, "data/noise.bin");
    const std::string site = work + "/site";
    publish(1, files, site);
    {
        SCOPED_TRACE("nginx");
        // Each server lives in its own block, so nginx has been stopped by the time Caddy starts.
        auto nginx = readmeNginx(site);
        ASSERT_TRUE(nginx->up());
        expectServedAsTheReadmeSays(nginxTlsPort, site, big);
    }
    {
        SCOPED_TRACE("Caddy");
        auto caddy = readmeCaddy(site);
        ASSERT_TRUE(caddy->up());
        expectServedAsTheReadmeSays(caddyPort, site, big);
    }
}

TEST_F(Serving, StaleCacheIsCaughtByExpectBuild) {
    // The plain origin is the test nginx, which sends no Cache-Control; the other, the README's.
    const std::string name = fs::path(work).filename().string();
    // The test nginx serves one shared root, so this site goes into a folder named after the
    // scratch folder, and the same name has to appear in staleURL.
    const std::string plainSite = testsupport::nginx::root() + "/" + name;
    const std::string readmeSite = work + "/site";
    const std::string staleURL =
        "http://127.0.0.1:" + std::to_string(staleCachePort) + "/" + name + "/windows/";
    const std::string freshURL = "http://127.0.0.1:" + std::to_string(freshCachePort) + "/windows/";
    auto nginx = readmeNginx(readmeSite);
    auto staleCache = varnish("plain-origin", staleCachePort, testsupport::nginx::httpPort());
    auto freshCache = varnish("readme-origin", freshCachePort, nginxOriginPort);
    ASSERT_TRUE(nginx->up() && staleCache->up() && freshCache->up());

    for (const std::string& site : {plainSite, readmeSite}) publish(1, game("level 1"), site);
    // Players through either cache get build 1, and each cache has now seen current.vk.
    for (const std::string& url : {staleURL, freshURL}) {
        // The length of the URL tells the two data folders apart: staleURL is longer by the folder
        // name in its path.
        const testsupport::ProgramRun first = install(url, work + "/first-" + std::to_string(url.size()), 1);
        EXPECT_EQ(first.exitCode, 0) << url << "\n" << first.err;
    }

    // Publishes into the sites that already hold build 1, so current.vk changes under an unchanged
    // URL while the first cache may still hold the old copy.
    for (const std::string& site : {plainSite, readmeSite}) publish(2, game("level 2"), site);

    // Through the cache of the plain origin a new player still gets build 1, and without
    // --expect-build nothing would say so.
    const testsupport::ProgramRun stale = install(staleURL, work + "/stale", 2);
    EXPECT_EQ(stale.exitCode, 1) << stale.err;
    EXPECT_NE(stale.err.find("vk-release install: installed build 1, but --expect-build is 2"),
              std::string::npos)
        << stale.err;
    // A refused install prints nothing on standard output; its message goes to standard error.
    EXPECT_EQ(stale.out, "");
    // Calls tool() directly because install() always passes --expect-build. It uses another new
    // data folder, so the result does not depend on the refused install before it.
    const testsupport::ProgramRun unchecked = tool({"install", "--key", keys + "/publisher-key.xml",
                                                    "--base-url", staleURL, "--data", work + "/unchecked"});
    EXPECT_EQ(unchecked.exitCode, 0) << unchecked.err;
    EXPECT_NE(unchecked.err.find("vk-release install: build 1 installed"), std::string::npos)
        << unchecked.err;

    // The README's origin says no-cache, and the same cache asks it again.
    const testsupport::ProgramRun fresh = install(freshURL, work + "/fresh", 2);
    EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_NE(fresh.err.find("vk-release install: build 2 installed"), std::string::npos) << fresh.err;
}

#else

// Gives the Windows build a test that is reported as skipped with its reason. It can share the
// suite name with the fixture only because the two branches are never compiled together;
// GoogleTest rejects TEST and TEST_F under one name.
TEST(Serving, LinuxOnly) {
    GTEST_SKIP()
        << "the servers (nginx, Caddy, Varnish) are Linux programs that the test starts and stops "
           "itself, which the Windows test program under Wine cannot; what is checked is the servers' "
           "own answers, the same for either client";
}

#endif

}  // namespace
