#pragma once

#include <string>
#include <vector>

namespace p2p::protocol {

// A protocol identifier such as "/ipfs/ping/1.0.0".
using ID = std::string;
using IDs = std::vector<ID>;

}  // namespace p2p::protocol
