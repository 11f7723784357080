// verify of a 20,000-entry record of 8 MiB (signature, decoding and every rule) beside a generic
// JSON parse of the same body alone. verify must cost less than the parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/codec.h"
#include "platform/crypto.h"
#include "update/json.h"
#include "update/release.h"
#include "update/verify.h"

namespace {

// The fixture aborts unless its envelope is exactly this many bytes, so the body builder has to
// hit its target to the byte.
constexpr std::size_t envelopeLimit = 8388608;
constexpr int entryCount = 20000;

// The envelope holds the base64 signature, a newline and then the same bytes as body, so
// benchmarks can time the whole or the body alone.
struct Fixture {
    std::string body;
    std::string envelope;
    platform::crypto::PublicKey key;
};

// A release as a publishing tool writes it: indented, one member per line, long game paths, and
// release notes that bring the envelope to its largest size.
std::string makeBody(std::size_t bodySize) {
    std::string files;
    for (int i = 0; i < entryCount; ++i) {
        std::string path = i == 0 ? "Vor Kalimet.exe" : "";
        if (i > 0) {
            char head[96];
            std::snprintf(head, sizeof head, "Content/Paks/Region%02d/Chunk%03d/%s_%05d_", i % 37, i % 211,
                          (i % 11 == 0) ? "Kl\xC3\xA4nge" : "Asset", i);
            path = head;
            // Pads every path but the first to 180 bytes before the extension, 187 with it. The
            // two-byte ä counts as two, and the five-digit index in the head keeps paths distinct.
            path += std::string(180 - path.size(), static_cast<char>('a' + i % 26));
            path += ".uasset";
        }
        char digest[65];
        // Deterministic hex digits: entry 1 starts 7, 4, 1 (7, 20 and 33 modulo 16). Entries 16
        // apart share a digest, so only the paths are unique.
        for (int d = 0; d < 64; ++d) digest[d] = "0123456789abcdef"[(i * 7 + d * 13) % 16];
        digest[64] = '\0';
        files += i == 0 ? "\n" : ",\n";
        files += "        {\n            \"Path\": \"" + path + "\",\n            \"SHA256\": \"" + digest +
                 "\",\n            \"Size\": " + std::to_string(1000 + (i % 1000) * 4099) + "\n        }";
    }
    std::string head =
        "{\n    \"Product\": \"vor-kalimet-windows-x64\",\n    \"Build\": 1042,\n    \"Protocol\": 1,\n"
        "    \"MinimumLauncher\": 1,\n    \"Notes\": \"";
    std::string tail = "\",\n    \"Files\": [" + files + "\n    ]\n}\n";
    // Must come before the subtractions below, which are unsigned and would wrap to a huge notes
    // length.
    if (head.size() + tail.size() > bodySize) {
        std::fprintf(stderr, "bench: the entries alone exceed the body size\n");
        std::abort();
    }
    std::string notes;
    // The doubled backslash puts a JSON escape in the body; a raw newline inside a string would be
    // invalid JSON.
    const std::string line = "Fixed the lighthouse quest; faster loading of the northern maps.\\n";
    while (notes.size() + line.size() <= bodySize - head.size() - tail.size()) notes += line;
    // Spaces fill the remainder, always shorter than one line, so the body comes out at exactly
    // bodySize.
    notes += std::string(bodySize - head.size() - tail.size() - notes.size(), ' ');
    return head + notes + tail;
}

const Fixture& fixture() {
    // Built once, on the first call. Each benchmark calls fixture() ahead of its loop, which keeps
    // key generation and signing out of the timings.
    static const Fixture f = [] {
        auto key = platform::crypto::PrivateKey::generate(3072);
        if (!key) {
            std::fprintf(stderr, "bench: %s\n", key.error().message().c_str());
            std::abort();
        }
        Fixture out;
        // A 3072-bit signature is 384 bytes, which base64 turns into 512 characters; the 1 is the
        // newline after it.
        out.body = makeBody(envelopeLimit - 512 - 1);
        auto signature = key->sign(out.body);
        if (!signature) std::abort();
        out.envelope = base::base64Encode(*signature) + "\n" + out.body;
        out.key = key->publicKey();
        // Checked once here because a refused record could return early and make the timings
        // meaningless.
        auto check = update::verify(out.envelope, out.key);
        if (!check || check->Files.size() != entryCount || out.envelope.size() != envelopeLimit) {
            std::fprintf(stderr, "bench: the record does not verify: %s\n",
                         check ? "wrong size" : check.error().message().c_str());
            std::abort();
        }
        return out;
    }();
    return f;
}

void setCounters(benchmark::State& state) {
    // Counts envelope bytes even where only the body is read, 513 bytes less, so that the rates
    // share one base.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fixture().envelope.size()));
}

void BM_verify(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto r = update::verify(f.envelope, f.key);
        benchmark::DoNotOptimize(r);
    }
    setCounters(state);
}
BENCHMARK(BM_verify)->Unit(benchmark::kMillisecond);

void BM_nlohmannParse(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // The document is destroyed inside the loop, so freeing the tree is timed along with
        // building it.
        auto document = nlohmann::json::parse(f.body);
        benchmark::DoNotOptimize(document);
    }
    setCounters(state);
}
BENCHMARK(BM_nlohmannParse)->Unit(benchmark::kMillisecond);

// The parts of verify, to see where its time goes.
void BM_sha256OfBody(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::sha256(f.body));
    setCounters(state);
}
BENCHMARK(BM_sha256OfBody)->Unit(benchmark::kMillisecond);

void BM_signatureCheck(benchmark::State& state) {
    const Fixture& f = fixture();
    // Hashed outside the loop, leaving only the public-key operation to be timed. Its cost does
    // not depend on the body's size, hence no byte counter.
    const auto digest = platform::crypto::sha256(f.body);
    // The first 512 characters are the signature text, without the newline. The unchecked
    // dereference relies on the fixture having verified this envelope.
    const std::string signature = *base::base64Decode(f.envelope.substr(0, 512));
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::crypto::verifyPkcs1Sha256(f.key, digest, signature));
}
BENCHMARK(BM_signatureCheck)->Unit(benchmark::kMillisecond);

void BM_decodeOnly(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto r = update::json::decodeRelease(f.body);
        benchmark::DoNotOptimize(r);
    }
    setCounters(state);
}
BENCHMARK(BM_decodeOnly)->Unit(benchmark::kMillisecond);

// Takes the body without envelope or key, so no signature check is included.
void BM_acceptBody(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto r = update::acceptBody(f.body);
        benchmark::DoNotOptimize(r);
    }
    setCounters(state);
}
BENCHMARK(BM_acceptBody)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
