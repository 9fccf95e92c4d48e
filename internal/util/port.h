#pragma once

#include <cstdint>

namespace zerla::util {

// True when both a TCP listener and then a UDP socket can be opened on `port` on all addresses
// (IPv6 and IPv4 where the host has IPv6); both are closed again at once. Port 0 is always free.
[[nodiscard]] bool IsPortAvailable(uint16_t port);

}  // namespace zerla::util
