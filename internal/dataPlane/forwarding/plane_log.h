#pragma once

// The data plane's log entries: module "dataplane" and the operation under "fn".

#include <string>
#include <string_view>

#include "internal/logger/logger.h"

namespace zerla::forwarding {

[[nodiscard]] logger::EntryBuilder Log(std::string_view fn);

// A neighbour's peer ID text as logs show it (its short form); a text that does not decode is
// shown as it is.
[[nodiscard]] std::string ShortPeer(std::string_view peer_id);

}  // namespace zerla::forwarding
