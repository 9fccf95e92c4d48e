#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/endpoint.h"
#include "base/time.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

// The local address and interface a datagram arrived on (IP_PKTINFO / IPV6_PKTINFO).
// `addr` has family AF_UNSPEC when the socket does not report it; its port is unused.
struct PacketInfo {
  base::Endpoint addr{};
  uint32_t if_index = 0;
};

// One received datagram as queued for a connection's run loop. `data` points into `buffer`, a
// pooled packet buffer that the consumer gives back by releasing it; moving the record keeps
// `data` valid, since the bytes stay where they are.
struct receivedPacket {
  base::Buffer buffer{};
  base::Endpoint remote_addr{};
  base::Time rcv_time{};
  base::ByteSpan data{};
  protocol::ECN ecn = protocol::ECN::kUnsupported;
  PacketInfo info{};
};

}  // namespace quic
