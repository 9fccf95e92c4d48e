#pragma once

// The agent-to-agent message: one JSON object {"ctl_type", "data", "error"} that fills one
// direction of a "/dataplane/v1/agenttoagent" stream, ended by closing that direction. `data`
// is the JSON text of a payload record, carried as padded standard base64, or null without one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zerla::agentToAgent {

inline constexpr std::string_view kProtocol = "/dataplane/v1/agenttoagent";

// The largest message either side reads: the records are a few hundred bytes, so anything
// near this is not a message of ours.
inline constexpr size_t kMaxMessageBytes = 64 * 1024;

using CtlType = std::string;

inline constexpr std::string_view kGetExitNodeConfig = "GetExitNodeConfig";
inline constexpr std::string_view kSetExitNodeConfig = "SetExitNodeConfig";
inline constexpr std::string_view kGetLANSubnetSharingConfig = "GetLANSubnetSharingConfig";
inline constexpr std::string_view kSetLANSubnetSharingConfig = "SetLANSubnetSharingConfig";
inline constexpr std::string_view kGetRouteToExitConfig = "GetRouteToExitConfig";
inline constexpr std::string_view kSetRouteToExitConfig = "SetRouteToExitConfig";
inline constexpr std::string_view kRenameConfig = "RenameConfig";
inline constexpr std::string_view kAgentToAgentInfo = "AgentToAgentInfo";

// The type of the reply to `request`: the request's type followed by "Response".
[[nodiscard]] CtlType ResponseType(std::string_view request);

struct CtlMsg {
  CtlType ctl_type{};
  std::optional<base::Bytes> data{};  // nullopt: written as null
  std::string error{};
  bool operator==(const CtlMsg&) const = default;
};

// The three keys, always, in that order.
[[nodiscard]] std::string EncodeCtlMsg(const CtlMsg& msg);
// A JSON object; a missing or null key leaves its field empty, unknown keys are ignored. Fails
// on anything else: text that is not JSON, a key of the wrong type, `data` that is not standard
// base64 (its padding may be left out).
[[nodiscard]] base::Result<CtlMsg> DecodeCtlMsg(base::ByteSpan bytes);

}  // namespace zerla::agentToAgent
