#pragma once

// Raw TCP connections and a raw TCP listener on loopback addresses, for tests of the upgrader.

#include <memory>

#include "base/unique_fd.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/core/network/transport.h"

namespace p2p::upgrader::testing {

// A listener on 127.0.0.1 at a port of the kernel's choosing. Close wakes a blocked Accept,
// which then fails with "use of closed network connection".
[[nodiscard]] base::Result<std::shared_ptr<network::RawListener>> ListenTcp();
[[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> DialTcp(const network::NetAddr& to);

}  // namespace p2p::upgrader::testing
