#pragma once

// Peer address lists (texts ending in /p2p/<id>) as dialable address infos.

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/peer/addr_info.h"

namespace zerla::p2p {

// One AddrInfo per peer, its addresses (without /p2p) in list order. Texts that do not parse or
// do not end in a p2p component are skipped without a message.
[[nodiscard]] std::unordered_map<::p2p::peer::ID, ::p2p::peer::AddrInfo> genUsableAddress(
    const std::vector<std::string>& addrs);

}  // namespace zerla::p2p
