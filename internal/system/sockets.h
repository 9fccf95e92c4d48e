#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zerla::system {

// One socket of the kernel's tables in /proc/<thread>/net/{tcp,tcp6,udp,udp6}.
struct Socket {
  int type = 0;          // SOCK_STREAM for the tcp tables, SOCK_DGRAM for the udp ones
  std::string local_ip;  // "0.0.0.0", "::", "127.0.0.1", "::ffff:10.0.0.1", ...
  uint16_t local_port = 0;
  std::string remote_ip;
  uint16_t remote_port = 0;
  std::string state;  // "LISTEN", "ESTABLISHED", "CLOSE", ...; the hex code when unknown
  bool operator==(const Socket&) const = default;
};

// The TCP and UDP sockets of the calling thread's network namespace, IPv4 then IPv6, read
// below the file-system root. A table that does not exist (IPv6 turned off) has no sockets;
// one that cannot be read or parsed is an error.
[[nodiscard]] base::Result<std::vector<Socket>> ListSockets();

// The sockets of one table's text; `ipv6` says which address form its lines carry.
[[nodiscard]] base::Result<std::vector<Socket>> ParseSocketTable(std::string_view text, int type,
                                                                 bool ipv6);

}  // namespace zerla::system
