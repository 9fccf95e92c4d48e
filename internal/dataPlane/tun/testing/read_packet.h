#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zerla::tun::testing {

// The UDP payload of the next IPv4 packet the TUN descriptor `fd` hands over, after checking
// that it goes to `dst`; other packets (IPv6 neighbour discovery of a fresh device) are
// skipped. "<nothing within 5 s>" when none comes.
std::string NextIpv4Payload(int fd, const std::array<uint8_t, 4>& dst);

}  // namespace zerla::tun::testing
