#pragma once

// The SSDP searcher of UPnP discovery: one M-SEARCH to the IPv4 group, answers collected until
// the wait is over. Whoever is on the LAN may answer, so answers are capped in size and number.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace p2p::internal::nat {

inline constexpr size_t kMaxSSDPAnswers = 32;

struct SSDPAnswer {
  std::string location;
  std::string st;
};

// The LOCATION and ST headers of one answer (names in any case); nullopt without a location.
[[nodiscard]] std::optional<SSDPAnswer> ParseSSDPAnswer(std::string_view message);

// Searches for `target` and collects answers for `wait`: each location once, in the order they
// came, at most kMaxSSDPAnswers. Ends with the context's cause as soon as `ctx` is done; a
// socket failure is the error, as "SSDP search for <target>: sendto: <reason>".
[[nodiscard]] base::Result<std::vector<SSDPAnswer>> SSDPSearch(const base::Context& ctx,
                                                               std::string_view target,
                                                               base::Duration wait);

}  // namespace p2p::internal::nat
