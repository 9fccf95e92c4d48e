#pragma once

#include "quic/config.h"

namespace p2p::quicreuse {

// The QUIC settings of every connection of the stack: version 1 only, datagrams on (and with
// them the low-latency regime), 60 s idle time-out, 15 s keep-alive, 1000 incoming streams of
// each kind, no 0-RTT and no token store. Dials and listening sockets each work on a copy.
[[nodiscard]] ::quic::Config DefaultQUICConfig();

}  // namespace p2p::quicreuse
