#pragma once

// Real TCP connections over IPv4 loopback for the shared listener's tests.

#include <memory>
#include <string_view>
#include <vector>

#include "p2p-stack/core/network/tcp_conn.h"

namespace p2p::tcpreuse::testing {

// A connection to 127.0.0.1 on the port of `addr` ("0.0.0.0:4001" or "127.0.0.1:4001").
[[nodiscard]] std::shared_ptr<network::TcpConn> ConnectTo(const network::NetAddr& addr);

// The dialling end and the accepted end of one connection.
struct TcpPair {
  std::shared_ptr<network::TcpConn> dialled;
  std::shared_ptr<network::RawConn> accepted;
};
[[nodiscard]] TcpPair NewTcpPair();

[[nodiscard]] std::vector<uint8_t> Bytes(std::string_view text);

// Whether the far end closed `conn` within `watchdog`: a read sees the end of the stream or a
// reset, after any bytes still in flight.
[[nodiscard]] bool ClosedByPeer(network::RawConn& conn, base::Duration watchdog);

}  // namespace p2p::tcpreuse::testing
