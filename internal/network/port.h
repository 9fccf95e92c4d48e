#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace zerla::network {

// A port that the system handed to a TCP listener on all addresses a moment ago, that a UDP
// socket could bind too (the tunnels listen on UDP), and whose decimal text is none of `avoid`.
// Nothing holds the port afterwards. Up to 10 tries; fails with "failed to find random port" when
// no listener can be opened and "exceeded maximum retries to find a valid port" when every try
// drew an unusable port.
[[nodiscard]] base::Result<uint16_t> VerifyRandomPort(const std::vector<std::string>& avoid);

}  // namespace zerla::network
