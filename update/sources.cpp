// The two sources of release records: the server's current record and a slot's own record.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/http.h"
#include "update/installer.h"
#include "update/limits.h"
#include "update/release.h"

namespace update {
namespace {

// One byte past the envelope limit, so that verify sees an over-long record as too long; a slot
// record is read through the same limit, whatever its file holds.
constexpr std::int64_t indexLimit = limits::envelopeBytes + 1;

}  // namespace

IndexResult installer::index() const {
    auto request = platform::http::newRequest("GET", baseURL + "current.vk");
    if (!request) return {{}, request.error()};
    // No Accept-Encoding of our own: the client then offers gzip and decodes it.
    request->headers.push_back({"Cache-Control", "no-cache"});

    const platform::http::Client limited = client.withTimeout(recordTimeout);
    auto response = limited.send(*request);
    if (!response) return {{}, response.error()};

    // A redirect is an answer like any other that is not the record; its target is never asked.
    if (response->status() != 200) return {{}, base::Error(response->statusLine())};

    platform::http::LimitedBody body = platform::http::readLimited(*response, indexLimit);
    return {std::move(body.bytes), std::move(body.error)};
}

LocalResult localRecord(const std::string& root, const platform::crypto::PublicKey& key, char slot) {
    // A link, pipe or device at the name is refused, never read through or waited on.
    auto bytes = platform::fs::readRegularFile(paths::record(root, slot), indexLimit);
    if (!bytes) return {{}, std::nullopt, bytes.error()};

    auto verified = verify(*bytes, key);
    if (!verified) return {std::move(*bytes), std::nullopt, verified.error()};
    return {std::move(*bytes), std::move(*verified), std::nullopt};
}

LocalResult installer::local(char slot) const { return localRecord(root, key, slot); }

}  // namespace update
