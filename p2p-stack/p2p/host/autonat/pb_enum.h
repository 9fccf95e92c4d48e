#pragma once

// Text forms of the message enums. The lite runtime has no descriptors, so these tables stand in
// for the reflection texts: a value prints as its name, or as its decimal number when it has none
// (a newer peer's status, say); a text parses from a name or from a number.

#include <optional>
#include <string>
#include <string_view>

#include "p2p-stack/p2p/host/autonat/pb/autonat.pb.h"

namespace p2p::autonat {

using MessageType = ::autonat::pb::Message_MessageType;
using ResponseStatus = ::autonat::pb::Message_ResponseStatus;

[[nodiscard]] std::string MessageTypeName(int value);
[[nodiscard]] std::string ResponseStatusName(int value);
// Any number is accepted (proto2 keeps unknown values out of the field, not out of a text).
[[nodiscard]] std::optional<int> ParseMessageType(std::string_view text);
[[nodiscard]] std::optional<int> ParseResponseStatus(std::string_view text);

}  // namespace p2p::autonat
