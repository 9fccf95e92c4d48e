#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/wire/transport_parameters.h"

namespace quic::handshake {

// The driver's own bytes in a TLS session: one extra-data entry made of this prefix and a body of
// the revision, the RTT in microseconds and, when 0-RTT is allowed, transport parameters.
inline constexpr std::string_view kSessionDataPrefix = "velmora1";
inline constexpr uint64_t kSessionTicketRevision = 4;

// The body of the first entry that carries the prefix; empty when none does.
[[nodiscard]] base::ByteSpan FindSessionData(const std::vector<base::Bytes>& extra);
// `body` behind the prefix, ready to be added to the extra-data list.
[[nodiscard]] base::Bytes PrefixSessionData(base::ByteSpan body);

// What the server puts into its tickets: its RTT and, with 0-RTT, its own parameters.
struct sessionTicket {
  base::Duration RTT{};
  std::optional<wire::TransportParameters> Parameters{};

  [[nodiscard]] base::Bytes Marshal() const;
  // Reads the parameters only when `using_0rtt`; without them nothing may follow the RTT.
  [[nodiscard]] base::Result<void> Unmarshal(base::ByteSpan body, bool using_0rtt);
};

// The client's session body: its RTT and, when the session allows early data, the server's
// parameters.
[[nodiscard]] base::Bytes marshalDataForSessionState(base::Duration rtt,
                                                     const wire::TransportParameters* params);
struct SessionStateData {
  base::Duration RTT{};
  std::optional<wire::TransportParameters> Parameters{};
};
// Reads the parameters only when `early_data`; anything after the RTT is ignored otherwise.
[[nodiscard]] base::Result<SessionStateData> decodeDataFromSessionState(base::ByteSpan body,
                                                                        bool early_data);

}  // namespace quic::handshake
