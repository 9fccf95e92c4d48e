/*
 * Waits on a TUN descriptor and cuts the payload out of the first IPv4 packet.
 */
#include "internal/dataPlane/tun/testing/read_packet.h"

#include <poll.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace zerla::tun::testing {

std::string NextIpv4Payload(int fd, const std::array<uint8_t, 4>& dst) {
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The wait starts afresh after each skipped packet; a failed poll gives the same text as a
    // timeout.
    if (::poll(&p, 1, /*watchdog ms=*/5000) != 1) return "<nothing within 5 s>";
    uint8_t packet[2048];
    ssize_t n = ::read(fd, packet, sizeof packet);
    // 28 bytes are a minimal IPv4 header (20) plus the UDP header (8).
    if (n < 28 || (packet[0] >> 4) != 4) continue;
    EXPECT_EQ(std::vector<uint8_t>(packet + 16, packet + 20),
              std::vector<uint8_t>(dst.begin(), dst.end()));
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 + 8 = 28.
    const size_t header = (packet[0] & 0x0f) * 4u + 8u;
    return std::string(reinterpret_cast<char*>(packet) + header, static_cast<size_t>(n) - header);
  }
}

}  // namespace zerla::tun::testing
