#include "tools/vk-release/keyfiles.h"

#include <string_view>

#include "platform/fs.h"
#include "update/release.h"

namespace vkrelease {

namespace {

constexpr std::string_view expectDocument = "; --key here takes the public key document publisher-key.xml";
constexpr std::string_view expectPrivate =
    "; publish --key takes the private signing key publisher-private.pem";

// The text without a byte-order mark and leading white space, where each kind shows itself.
std::string_view start(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    return text;
}

bool isPem(std::string_view text) { return start(text).starts_with("-----BEGIN "); }

bool isPrivatePem(std::string_view text) {
    std::string_view head = start(text);
    head = head.substr(0, head.find('\n'));
    return isPem(text) && head.find("PRIVATE KEY-----") != std::string_view::npos;
}

bool isXml(std::string_view text) { return start(text).starts_with("<"); }

}  // namespace

base::Result<platform::crypto::PublicKey> readKeyDocument(const std::string& path) {
    auto text = platform::fs::readFile(path);
    if (!text) return base::fail(text.error());
    if (isPrivatePem(*text))
        return base::fail(path + " is a private signing key" + std::string(expectDocument));
    if (isPem(*text))
        return base::fail(path + " is a PEM file, not a key document" + std::string(expectDocument));
    if (!isXml(*text)) {
        return base::fail(path + " is not a publisher key document (it is not XML)" +
                          std::string(expectDocument));
    }
    auto key = update::parsePublisherKey(*text);
    if (!key) {
        return base::fail(path + " is not a publisher key document (" + key.error().message() + ")" +
                          std::string(expectDocument));
    }
    return key;
}

base::Result<platform::crypto::PrivateKey> readSigningKey(const std::string& path) {
    auto text = platform::fs::readFile(path);
    if (!text) return base::fail(text.error());
    if (isXml(*text) || update::parsePublisherKey(*text)) {
        return base::fail(path + " is the public key document, which cannot sign" +
                          std::string(expectPrivate));
    }
    auto key = platform::crypto::PrivateKey::fromPem(*text);
    if (!key) {
        return base::fail(path + " is not a private signing key (" + key.error().message() + ")" +
                          std::string(expectPrivate));
    }
    return key;
}

}  // namespace vkrelease
