#pragma once

// Options that steer dialling and stream opening, carried as values of a base::Context. A
// context without the value gives the default.

#include <string>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/time.h"

namespace p2p::network {

// The time allowed for a whole dial of a peer when the context says nothing else.
inline constexpr base::Duration DialPeerTimeout = base::seconds(60);

// Open the connection from both ends at once (hole punching); `is_client` is this side's role.
[[nodiscard]] base::Context WithSimultaneousConnect(const base::Context& ctx, bool is_client,
                                                    std::string reason);
// (forced, is client, reason); the client role wins when a context carries both.
[[nodiscard]] std::tuple<bool, bool, std::string> GetSimultaneousConnect(const base::Context& ctx);

// Use existing connections only, never dial.
[[nodiscard]] base::Context WithNoDial(const base::Context& ctx, std::string reason);
[[nodiscard]] std::pair<bool, std::string> GetNoDial(const base::Context& ctx);

// Dial directly even when a connection exists; only direct connections count as existing.
[[nodiscard]] base::Context WithForceDirectDial(const base::Context& ctx, std::string reason);
[[nodiscard]] std::pair<bool, std::string> GetForceDirectDial(const base::Context& ctx);

[[nodiscard]] base::Context WithDialPeerTimeout(const base::Context& ctx, base::Duration timeout);
[[nodiscard]] base::Duration GetDialPeerTimeout(const base::Context& ctx);

// A limited (relayed) connection is acceptable for a new stream.
[[nodiscard]] base::Context WithAllowLimitedConn(const base::Context& ctx, std::string reason);
[[nodiscard]] std::pair<bool, std::string> GetAllowLimitedConn(const base::Context& ctx);

}  // namespace p2p::network
