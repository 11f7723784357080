#pragma once
// For the tests alone: what the product never does with its client.
#include <string>

#include "platform/http.h"

namespace platform::http::testing {

// A client that trusts, besides the system's authorities, the one in this PEM file (the libcurl
// back end only: under Wine the tests add their authority to the prefix's root store instead).
Client trustingClient(ClientOptions options, std::string authority);

// Makes the next `count` sends of this process fail as Wine's TLS provider fails a handshake now
// and then, inside the library and before anything of the request goes out; returns how many of
// the count before were left (the WinHTTP back end only).
int failHandshakesInside(int count);

}  // namespace platform::http::testing
