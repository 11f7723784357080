#pragma once
// Release trust: the publisher key, the signed release record and its rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/crypto.h"

namespace update {

// One file of a release.
struct entry {
    std::string Path;    // relative to the slot folder, '/' between components
    std::string SHA256;  // digest text: 64 lower-case hexadecimal characters
    std::int64_t Size = 0;
    // The digest text of the file's chunk list object, or empty. Only a hint: a value that is not
    // digest text, or a list that does not check out, leaves the whole object to download.
    std::string Chunks;
};

// A release record as decoded from its JSON body.
struct release {
    std::string Product;
    std::int64_t Build = 0;
    std::int64_t Protocol = 0;
    std::int64_t MinimumLauncher = 0;
    std::vector<entry> Files;
};

// This launcher's own version, compared with MinimumLauncher.
inline constexpr std::int64_t launcherVersion = 1;

inline constexpr std::string_view productIdentifier = "vor-kalimet-windows-x64";
inline constexpr std::string_view gameExecutable = "Vor Kalimet.exe";

// The publisher key built into the program. A malformed key document stops the process.
platform::crypto::PublicKey publisher();
// The same reading as a function of the document's bytes, for tests: the key, or the parser's
// message or "bad publisher key".
base::Result<platform::crypto::PublicKey> parsePublisherKey(std::string_view document);
// The key of `document`, or the stop of publisher(): the message on standard error and an
// abnormal exit (status 3), never a return.
platform::crypto::PublicKey publisherFrom(std::string_view document);

// Checks a release envelope (signature line, line feed, JSON body) against the key and every
// rule of a release record; the returned release describes exactly these bytes.
base::Result<release> verify(std::string_view envelope, const platform::crypto::PublicKey& key);

// True for digest text: 64 characters, each 0-9 or a-f.
bool isDigestText(std::string_view text);

// The path key: every character mapped by the Unicode simple lower-case mapping.
std::string pathKey(std::string_view path);

// True when `path` is local: not empty, not rooted, no ':', no reserved device name as a
// component, and no step out of its folder.
bool isLocal(std::string_view path);

}  // namespace update
