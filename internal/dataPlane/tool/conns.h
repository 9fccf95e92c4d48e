#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "p2p-stack/core/network/network.h"

namespace zerla::tool {

// True when the connection runs through a relay ("/p2p-circuit" in its remote address).
[[nodiscard]] bool IsRelayConn(const p2p::network::Conn& conn);

// Of several connections to one peer, keeps the one opened last (the earlier in the list among
// equal times) and closes the others; each step is logged at debug level under `module` (the
// plane's). One connection or none: nothing is closed.
void CloseInvalidConns(const std::vector<std::shared_ptr<p2p::network::Conn>>& conns,
                       std::string_view module);

}  // namespace zerla::tool
