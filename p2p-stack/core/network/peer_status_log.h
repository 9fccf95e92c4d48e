#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::network {

// Writes, with probability 1/`sample_rate`, the sampled status line of a dial result or an
// inbound handshake at info level to the component logger "canonical-log". A rate below 1
// counts as 1: every call logs.
void LogPeerStatus(int sample_rate, const peer::ID& p, const multiaddr::Multiaddr& addr,
                   const std::vector<std::pair<std::string, std::string>>& pairs);

class RawConn;

// The sampled status line (1 in 100) of a failed inbound handshake of the secure channel
// `security`: the pairs "handshake_failure" = `security` and "err" = the error's text. Nothing
// when the connection's remote address has no multiaddress.
void LogHandshakeFailure(const RawConn& conn, const peer::ID& expected, std::string_view security,
                         const base::Error& err);

// Replaces the source of the sampling draw (the secure source again for null); for tests.
void SetPeerStatusRandom(base::Random* source);

}  // namespace p2p::network
