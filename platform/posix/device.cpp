#include "platform/device.h"

namespace platform::device {

// No device names here; answer as Windows 10 does, so that a record accepted on this host is
// also accepted by the launcher there.
bool isDeviceName(std::string_view) { return true; }

}  // namespace platform::device
