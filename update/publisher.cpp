/*
 * Turns the publisher key document into a public key. parsePublisherKey drops a leading byte order
 * mark, reads the XML and reports bad input as an error, while publisherFrom ends the process on
 * that error, so its callers need no failure path. publisher() does the latter for the document in
 * the settings.
 */
#include <cstdio>
#include <cstdlib>

#include "base/codec.h"
#include "base/settings.h"
#include "platform/xml.h"
#include "update/release.h"

namespace update {

namespace {

constexpr std::size_t modulusLength = 384;  // a 3072-bit key

std::string_view withoutByteOrderMark(std::string_view document) {
    if (document.size() >= 3 && document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
    return document;
}

}  // namespace

base::Result<platform::crypto::PublicKey> parsePublisherKey(std::string_view document) {
    auto texts = platform::xml::readKeyTexts(withoutByteOrderMark(document));
    if (!texts) return base::fail(texts.error());
    auto modulus = base::base64Decode(texts->modulus);
    if (!modulus || modulus->size() != modulusLength || texts->exponent != "AQAB") {
        return base::fail("bad publisher key");
    }
    return platform::crypto::PublicKey{std::move(*modulus)};
}

platform::crypto::PublicKey publisherFrom(std::string_view document) {
    auto key = parsePublisherKey(document);
    if (!key) {
        // A broken built-in key is a fault of the build: say why and stop, without the error box.
        std::fprintf(stderr, "%s\n", key.error().message().c_str());
        std::fflush(stderr);
        // _Exit runs no exit handlers or static destructors and need not flush streams, so the
        // message is flushed before it.
        std::_Exit(3);
    }
    return std::move(*key);
}

platform::crypto::PublicKey publisher() { return publisherFrom(settings::publisherKey); }

}  // namespace update
