#pragma once

// The process-wide switch that forces private networks, and the error kind of private networks.

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace p2p::network {

// The pre-shared key of a private network.
using PSK = base::Bytes;

// The environment variable that forces private networks when it holds exactly "1".
inline constexpr const char* kEnvKeyPrivateNetwork = "LIBP2P_FORCE_PNET";

// Whether `value` (the variable's text, nullptr when unset) forces private networks.
[[nodiscard]] bool ForcesPrivateNetwork(const char* value);
// The switch as the environment set it when the process started.
[[nodiscard]] bool ForcePrivateNetwork();

// "privnet: private network was not configured but is enforced by the environment"
extern const base::Error& ErrNotInPrivateNetwork;

// An error of the private-network kind whose text is `message`.
[[nodiscard]] base::Error NewPNetError(std::string message);
[[nodiscard]] bool IsPNetError(const base::Error& err);

}  // namespace p2p::network
