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

// The number enum field `field` of a parsed message arrived with; nullopt when it was absent.
// A number the schema does not name never reaches the field, which then reads as its default
// (status OK, type DIAL), but waits among the message's unknown fields: read it from there, so
// that a newer peer's status is never taken for success. `has` and `value` are the field's own.
[[nodiscard]] std::optional<int> ReceivedEnum(bool has, int value,
                                              const std::string& unknown_fields, int field);

}  // namespace p2p::autonat
