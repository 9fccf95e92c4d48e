#pragma once

#include <memory>
#include <vector>

#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"

namespace p2p::quicreuse::testing {

// A socket manager with fresh random keys.
[[nodiscard]] std::shared_ptr<ConnManager> NewTestConnManager(std::vector<Option> options = {});

}  // namespace p2p::quicreuse::testing
