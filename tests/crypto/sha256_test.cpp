#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace {

using platform::crypto::Digest;
using platform::crypto::digestText;
using platform::crypto::Sha256;
using platform::crypto::sha256;

struct Vector {
    const char* name;
    std::string input;
    const char* digest;
};

// FIPS 180-2 examples and the empty message.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> all = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return all;
}

TEST(Sha256, KnownVectorsOneShotAndStreamedByteByByteForShortOnes) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(digestText(sha256(v.input)), v.digest);

        Sha256 streamed;
        if (v.input.size() <= 1000) {
            for (char c : v.input) streamed.update(&c, 1);
        } else {
            // The million 'a' in pieces of 1000, as FIPS describes the test.
            for (std::size_t pos = 0; pos < v.input.size(); pos += 1000)
                streamed.update(v.input.data() + pos, 1000);
        }
        EXPECT_EQ(digestText(streamed.finish()), v.digest);
    }
}

// Pieces that straddle the 64-byte block in every way, empty ones included.
TEST(Sha256, UnevenPiecesGiveTheOneShotDigest) {
    std::string data(3 * 1024 * 1024 + 17, '\0');
    std::uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const Digest expected = sha256(data);
    const std::size_t pieces[] = {0, 1, 63, 64, 65, 0, 127, 1000, 4096, 65535, 65537, 3, 1 << 20};
    Sha256 hash;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < data.size(); ++i) {
        const std::size_t piece = std::min(pieces[i % std::size(pieces)], data.size() - pos);
        hash.update(data.data() + pos, piece);
        pos += piece;
    }
    EXPECT_EQ(hash.finish(), expected);

    // A moved hash carries on with what it had.
    Sha256 first;
    first.update(data.data(), 100);
    Sha256 moved = std::move(first);
    moved.update(data.data() + 100, data.size() - 100);
    EXPECT_EQ(moved.finish(), expected);
}

}  // namespace
