// The engine's side of the side-by-side table that scripts/bench prints: it makes game folders
// and signed records of a given size, and times the engine's own operations on them (the
// offline start that verifies an intact installation, a fresh install, an install cut off part
// way, an update). The other side of each row is a command-line tool run by the script over the
// same files. Every figure goes to standard output as name=value lines.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "update/installer.h"
#include "update/release.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

[[noreturn]] void stop(const std::string& what) {
    std::fprintf(stderr, "bench_engine: %s\n", what.c_str());
    std::exit(2);
}

template <class T>
T take(base::Result<T> result, const std::string& what) {
    if (!result) stop(what + ": " + result.error().message());
    return std::move(*result);
}

// "--name value" pairs after the command, and the words that are not options.
struct Options {
    std::map<std::string, std::string> named;
    std::vector<std::string> words;

    static Options parse(std::span<char*> args) {
        Options options;
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string_view arg = args[i];
            if (arg.starts_with("--")) {
                if (i + 1 >= args.size()) stop("missing value for " + std::string(arg));
                options.named[std::string(arg.substr(2))] = args[++i];
            } else {
                options.words.emplace_back(arg);
            }
        }
        return options;
    }
    std::string text(const std::string& name) const {
        auto found = named.find(name);
        if (found == named.end()) stop("missing --" + name);
        return found->second;
    }
    std::string text(const std::string& name, const std::string& otherwise) const {
        auto found = named.find(name);
        return found == named.end() ? otherwise : found->second;
    }
    std::int64_t number(const std::string& name) const { return std::stoll(text(name)); }
    std::int64_t number(const std::string& name, std::int64_t otherwise) const {
        return named.contains(name) ? number(name) : otherwise;
    }
    double real(const std::string& name, double otherwise) const {
        return named.contains(name) ? std::stod(text(name)) : otherwise;
    }
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- game folders ---

// xoshiro256**: content that no compressor or deduplication shortens, made faster than it hashes.
class Noise {
public:
    explicit Noise(std::uint64_t seed) {
        for (auto& word : state_) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }
    void fill(char* out, std::size_t size) {
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const std::uint64_t word = next();
            std::memcpy(out + i, &word, 8);
        }
        if (i < size) {
            const std::uint64_t word = next();
            std::memcpy(out + i, &word, size - i);
        }
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_[4];
};

struct ManifestLine {
    std::string sha;
    std::int64_t size = 0;
    std::string path;
};

std::vector<ManifestLine> readManifest(const std::string& file) {
    std::ifstream in(file);
    if (!in) stop("cannot read " + file);
    std::vector<ManifestLine> lines;
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) stop("bad manifest line in " + file);
        lines.push_back({line.substr(0, first), std::stoll(line.substr(first + 1, second - first - 1)),
                         line.substr(second + 1)});
    }
    return lines;
}

// Sizes that vary from one file to the next by up to three times and add up to `bytes` exactly.
std::vector<std::int64_t> fileSizes(std::int64_t files, std::int64_t bytes, std::uint64_t seed) {
    Noise noise(seed ^ 0x5157u);
    std::vector<std::int64_t> weights(static_cast<std::size_t>(files));
    std::int64_t weightSum = 0;
    for (auto& w : weights) {
        w = 1024 + static_cast<std::int64_t>(noise.next() % 2048);
        weightSum += w;
    }
    std::vector<std::int64_t> sizes;
    std::int64_t given = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const auto share =
            static_cast<std::int64_t>(static_cast<long double>(bytes) * weights[i] / weightSum);
        sizes.push_back(i + 1 == weights.size() ? bytes - given : share);
        given += sizes.back();
    }
    return sizes;
}

std::string releasePath(std::int64_t index, std::uint64_t seed, bool game) {
    if (game && index == 0) return std::string(update::gameExecutable);
    char path[96];
    std::snprintf(path, sizeof path, "Content/s%llu/g%03lld/asset_%05lld.bin",
                  static_cast<unsigned long long>(seed), static_cast<long long>(index / 64),
                  static_cast<long long>(index));
    return path;
}

// Writes one file of noise and returns its digest text.
std::string writeNoise(const std::string& path, std::int64_t size, std::uint64_t seed, char* buffer,
                       std::size_t bufferSize) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) stop("cannot create " + path + ": " + std::strerror(errno));
    Noise noise(seed);
    platform::crypto::Sha256 hash;
    for (std::int64_t left = size; left > 0;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(bufferSize)));
        noise.fill(buffer, n);
        hash.update(buffer, n);
        for (std::size_t off = 0; off < n;) {
            const ssize_t w = ::write(fd, buffer + off, n - off);
            if (w <= 0) stop("cannot write " + path + ": " + std::strerror(errno));
            off += static_cast<std::size_t>(w);
        }
        left -= static_cast<std::int64_t>(n);
    }
    if (::close(fd) != 0) stop("cannot close " + path + ": " + std::strerror(errno));
    return platform::crypto::digestText(hash.finish());
}

// generate --folder F --manifest M --files N --bytes B --seed S [--game 1]
int generate(const Options& o) {
    const std::string folder = o.text("folder");
    const std::int64_t files = o.number("files");
    const std::uint64_t seed = static_cast<std::uint64_t>(o.number("seed"));
    const bool game = o.number("game", 1) != 0;
    const std::vector<std::int64_t> sizes = fileSizes(files, o.number("bytes"), seed);
    constexpr std::size_t bufferSize = std::size_t{1} << 20;
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);
    std::ofstream manifest(o.text("manifest"), std::ios::trunc);
    for (std::int64_t i = 0; i < files; ++i) {
        const std::string path = releasePath(i, seed, game);
        const std::string sha =
            writeNoise(folder + "/" + path, sizes[static_cast<std::size_t>(i)],
                       seed * 1000003u + static_cast<std::uint64_t>(i), buffer.get(), bufferSize);
        manifest << sha << ' ' << sizes[static_cast<std::size_t>(i)] << ' ' << path << '\n';
    }
    manifest.close();
    if (!manifest) stop("cannot write " + o.text("manifest"));
    return 0;
}

// --- records ---

platform::crypto::PrivateKey loadOrMakeKey(const std::string& file) {
    if (stdfs::exists(file)) {
        return take(platform::crypto::PrivateKey::fromPem(take(platform::fs::readFile(file), "read key")),
                    "key");
    }
    platform::crypto::PrivateKey key = take(platform::crypto::PrivateKey::generate(3072), "make key");
    std::ofstream(file, std::ios::trunc) << key.pem();
    return key;
}

// sign --key K --build N --out F MANIFEST...: the entries of all manifests, in their order.
int sign(const Options& o) {
    const platform::crypto::PrivateKey key = loadOrMakeKey(o.text("key"));
    std::string body = "{\"Product\":\"" + std::string(update::productIdentifier) +
                       "\",\"Build\":" + std::to_string(o.number("build")) +
                       ",\"Protocol\":1,\"MinimumLauncher\":1,\"Files\":[";
    bool first = true;
    for (const std::string& manifest : o.words) {
        for (const ManifestLine& line : readManifest(manifest)) {
            body += first ? "" : ",";
            first = false;
            body += "{\"Path\":\"" + line.path + "\",\"SHA256\":\"" + line.sha +
                    "\",\"Size\":" + std::to_string(line.size) + "}";
        }
    }
    body += "]}\n";
    const std::string envelope = base::base64Encode(take(key.sign(body), "sign")) + "\n" + body;
    take(update::verify(envelope, key.publicKey()), "the record does not verify");
    std::ofstream out(o.text("out"), std::ios::trunc | std::ios::binary);
    out << envelope;
    out.close();
    if (!out) stop("cannot write " + o.text("out"));
    return 0;
}

// lists --manifest M --folder F --objects O --url U --download D --out P: hard links of the files
// as the server's objects (no second copy on disk), and the peers' inputs: P.sums for
// sha256sum -c, P.list0 for xargs -0, P.curl for curl -K.
int lists(const Options& o) {
    const std::vector<ManifestLine> manifest = readManifest(o.text("manifest"));
    const std::string folder = o.text("folder");
    const std::string objects = o.text("objects", "");
    const std::string prefix = o.text("out");
    std::ofstream sums(prefix + ".sums", std::ios::trunc);
    std::ofstream list0(prefix + ".list0", std::ios::trunc | std::ios::binary);
    std::ofstream curl(prefix + ".curl", std::ios::trunc);
    if (!objects.empty()) stdfs::create_directories(objects);
    for (const ManifestLine& line : manifest) {
        const std::string file = folder + "/" + line.path;
        if (!objects.empty()) {
            const std::string object = objects + "/" + line.sha;
            std::error_code ignored;
            stdfs::remove(object, ignored);
            stdfs::create_hard_link(file, object);
        }
        sums << line.sha << "  " << line.path << '\n';
        list0 << line.path << '\0';
        if (o.named.contains("url")) {
            curl << "url = \"" << o.text("url") << "objects/" << line.sha << "\"\n"
                 << "output = \"" << o.text("download") << "/" << line.sha << "\"\n";
        }
    }
    return 0;
}

// --- the engine's runs ---

// A loopback port where nothing listens: an offline start, refused at once.
std::string offlineURL() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        stop("no loopback port");
    }
    const int port = ntohs(address.sin_port);
    ::close(s);
    return "http://127.0.0.1:" + std::to_string(port) + "/windows/";
}

// When each kind of report came first, and how many came, during one run.
struct Phases {
    Clock::time_point start = Clock::now();
    std::map<std::string, double> first;
    std::map<std::string, std::int64_t> count;
    double last = 0;

    void note(const std::string& text) {
        last = secondsSince(start);
        if (++count[text] == 1) first[text] = last;
    }
    std::optional<double> at(const std::string& text) const {
        auto found = first.find(text);
        if (found == first.end()) return std::nullopt;
        return found->second;
    }
};

// The phase that starts with the first `from` report and ends with the first of `until` (or at `end`).
double phase(const Phases& p, const std::string& from, std::initializer_list<const char*> until, double end) {
    const std::optional<double> begin = p.at(from);
    if (!begin) return 0;
    double finish = end;
    for (const char* text : until) {
        if (std::optional<double> t = p.at(text); t && *t >= *begin) finish = std::min(finish, *t);
    }
    return finish - *begin;
}

update::installer makeEngine(const Options& o, const std::string& url, const platform::crypto::PublicKey& key,
                             Phases& phases, double cut) {
    update::installer engine{
        .root = o.text("root"), .baseURL = url, .key = key, .client = platform::http::Client()};
    engine.report = [&phases, cut](const std::string& text, std::int64_t done, std::int64_t total) {
        phases.note(text);
        // The player closes the window: the process ends at once, with whatever reached the files.
        if (cut > 0 && text == "Downloading" &&
            done >= static_cast<std::int64_t>(cut * static_cast<double>(total))) {
            std::printf("cut_done=%lld\ncut_total=%lld\n", static_cast<long long>(done),
                        static_cast<long long>(total));
            std::fflush(stdout);
            std::_Exit(0);
        }
    };
    return engine;
}

// verify --root R --key K [--runs N]: the offline start of an intact installation, which is the
// record check, the tidying walk and the verification pass over every file.
int verifyRun(const Options& o) {
    const std::int64_t runs = o.number("runs", 1);
    const std::string url = offlineURL();
    const platform::crypto::PublicKey key = loadOrMakeKey(o.text("key")).publicKey();
    for (std::int64_t run = 0; run < runs; ++run) {
        Phases phases;
        update::installer engine = makeEngine(o, url, key, phases, 0);
        phases = Phases{};
        base::Result<std::string> exe = engine.attempt();
        const double seconds = secondsSince(phases.start);
        if (!exe) stop("the offline start failed: " + exe.error().message());
        std::printf("seconds=%.6f\npass_seconds=%.6f\nverified=%lld\n", seconds,
                    phase(phases, "Verifying game", {}, seconds),
                    static_cast<long long>(phases.count["Verifying game"]));
    }
    return 0;
}

// install --root R --url U --key K [--cut F]: run() as a start does it; with --cut the process
// ends at once when the download has reached that share of the release's bytes.
int installRun(const Options& o) {
    Phases phases;
    const platform::crypto::PublicKey key = loadOrMakeKey(o.text("key")).publicKey();
    update::installer engine = makeEngine(o, o.text("url"), key, phases, o.real("cut", 0));
    phases = Phases{};
    base::Result<std::string> exe = engine.run();
    const double seconds = secondsSince(phases.start);
    if (!exe) stop("the install failed: " + exe.error().message());
    std::printf("seconds=%.6f\n", seconds);
    std::printf("verify_seconds=%.6f\n",
                phase(phases, "Verifying game", {"Installing", "Downloading"}, seconds));
    std::printf("copy_seconds=%.6f\n", phase(phases, "Installing", {"Downloading"}, seconds));
    std::printf("download_seconds=%.6f\n", phase(phases, "Downloading", {}, seconds));
    // After the last report: the last file's verification and placing, whatever makes the slot
    // durable, and the pointer.
    std::printf("tail_seconds=%.6f\n", seconds - phases.last);
    std::printf("copies=%lld\n", static_cast<long long>(phases.count["Installing"]));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_engine generate|sign|lists|verify|install --option value ...\n");
        return 2;
    }
    const std::string_view command = argv[1];
    const Options options = Options::parse(std::span<char*>(argv + 2, static_cast<std::size_t>(argc - 2)));
    if (command == "generate") return generate(options);
    if (command == "sign") return sign(options);
    if (command == "lists") return lists(options);
    if (command == "verify") return verifyRun(options);
    if (command == "install") return installRun(options);
    stop("unknown command " + std::string(command));
}
