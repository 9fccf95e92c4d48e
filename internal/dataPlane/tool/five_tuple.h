#pragma once

#include <string>

#include "base/bytes.h"

namespace zerla::tool {

struct FiveTuple {
  std::string src_ip;
  std::string dst_ip;
  std::string src_port;  // decimal, without leading zeros
  std::string dst_port;
  std::string protocol;  // "TCP", "UDP" or ""
  bool operator==(const FiveTuple&) const = default;
};

// The addresses, ports and protocol of an IPv4 packet; the ports are read after the header
// length the packet gives. What a short packet lacks is left empty, as are the ports of any
// protocol but TCP and UDP. Never reads past the packet.
[[nodiscard]] FiveTuple GetFiveTuple(base::ByteSpan packet);

}  // namespace zerla::tool
