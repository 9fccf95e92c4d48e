#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace quic::wire::testing {

// A classic libpcap capture (link type raw IP) holding each datagram as one IPv4/UDP packet from
// 127.0.0.1:`src_port` to 127.0.0.2:`dst_port`, one second apart, so that an independent
// dissector can read what the wire code wrote.
[[nodiscard]] base::Bytes PcapOfDatagrams(std::span<const base::Bytes> datagrams, uint16_t src_port,
                                          uint16_t dst_port);

}  // namespace quic::wire::testing
