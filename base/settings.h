#pragma once
// The build settings, compiled in at configure time (cmake/Settings.cmake).
#include <string_view>

namespace settings {

// The download server's base address; its path ends in "/windows/".
extern const std::string_view baseURL;
// The publisher's web address, the end of the "download the latest ... launcher" message.
extern const std::string_view publisherURL;
// The publisher key document (XML), byte for byte.
extern const std::string_view publisherKey;

}  // namespace settings
