#pragma once

// The data plane's log entries: module "dataplane" and the operation under "fn".

#include <string>
#include <string_view>

#include "internal/logger/logger.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {

[[nodiscard]] logger::EntryBuilder Log(std::string_view fn);

// A peer ID as every data-plane log line shows it: "12D3...xYz9" (texts under 8 bytes unchanged).
[[nodiscard]] std::string ShortPeer(std::string_view peer_id);
[[nodiscard]] std::string ShortPeer(const p2p::peer::ID& peer_id);

}  // namespace zerla::forwarding
