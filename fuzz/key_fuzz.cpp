// Fuzzes the reading of the publisher key document (parsePublisherKey): the XML reader, the
// base64 decoding and the rules on top. Besides running clean under the sanitizers, every input
// is checked against properties that do not depend on how the reading is written:
// - a document and the same document behind a byte-order mark read alike, key or error;
// - an accepted key has exactly 384 modulus bytes, and its document's exponent text is "AQAB";
// - a failure is "bad publisher key" exactly when the XML itself was well-formed;
// - whatever base64 the decoding accepts is strict: the decoded bytes, encoded again, give the
//   text back (line breaks aside), up to the unused bits of its last character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "platform/xml.h"
#include "update/release.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_publisher_key: %s\n", what);
    std::abort();
}

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool sameOutcome(const base::Result<platform::crypto::PublicKey>& a,
                 const base::Result<platform::crypto::PublicKey>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? a->modulus == b->modulus : a.error().message() == b.error().message();
}

void checkStrictBase64(std::string_view text) {
    base::Result<std::string> decoded = base::base64Decode(text);
    if (!decoded) return;
    std::string stripped;
    for (char c : text) {
        if (c != '\r' && c != '\n') stripped += c;
    }
    const std::string again = base::base64Encode(*decoded);
    if (again.size() != stripped.size()) broken("accepted base64 whose length does not match its bytes");
    std::size_t last = stripped.find_last_not_of('=');
    for (std::size_t i = 0; i < again.size(); ++i) {
        if (i != last && again[i] != stripped[i]) broken("accepted base64 that does not encode its bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const base::Result<platform::crypto::PublicKey> key = update::parsePublisherKey(document);

    if (!document.starts_with(byteOrderMark)) {
        const std::string marked = std::string(byteOrderMark) + std::string(document);
        if (!sameOutcome(key, update::parsePublisherKey(marked)))
            broken("a byte-order mark changes the reading");
    }

    std::string_view unmarked = document;
    if (unmarked.starts_with(byteOrderMark)) unmarked.remove_prefix(byteOrderMark.size());
    const base::Result<platform::xml::KeyTexts> texts = platform::xml::readKeyTexts(unmarked);
    if (key) {
        if (key->modulus.size() != 384) broken("accepted a modulus that is not 384 bytes");
        if (!texts || texts->exponent != "AQAB") broken("accepted an exponent other than AQAB");
    } else if ((key.error().message() == "bad publisher key") != texts.has_value()) {
        broken("\"bad publisher key\" for a document that is not well-formed, or the reverse");
    }
    if (texts) {
        checkStrictBase64(texts->modulus);
        checkStrictBase64(texts->exponent);
    }
    return 0;
}
