/*
 * Turns message enum numbers into text and back by linear search in two small tables, and recovers
 * numbers the schema does not name from a message's unknown fields. Both enums share NameIn and
 * ParseIn and differ only in the table passed. ReceivedEnum trusts a field that is present and
 * otherwise falls back to LastVarint, which walks the raw wire encoding.
 */
#include "p2p-stack/p2p/host/autonat/pb_enum.h"

#include <charconv>
#include <cstdint>
#include <span>

#include <google/protobuf/io/coded_stream.h>

namespace p2p::autonat {
namespace {

namespace pb = ::autonat::pb;

struct Named {
  std::string_view name;
  int value;
};

constexpr Named kMessageTypes[] = {
    {"DIAL", pb::Message::DIAL},
    {"DIAL_RESPONSE", pb::Message::DIAL_RESPONSE},
};

constexpr Named kResponseStatuses[] = {
    {"OK", pb::Message::OK},
    {"E_DIAL_ERROR", pb::Message::E_DIAL_ERROR},
    {"E_DIAL_REFUSED", pb::Message::E_DIAL_REFUSED},
    {"E_BAD_REQUEST", pb::Message::E_BAD_REQUEST},
    {"E_INTERNAL_ERROR", pb::Message::E_INTERNAL_ERROR},
};

std::string NameIn(std::span<const Named> table, int value) {
  for (const Named& n : table) {
    if (n.value == value) return std::string(n.name);
  }
  return std::to_string(value);
}

// Names come first and must match exactly, case included; failing that, the whole text must be a
// decimal int. "101" gives 101, while "1x" leaves a character unread and "99999999999" overflows,
// so both give nullopt.
std::optional<int> ParseIn(std::span<const Named> table, std::string_view text) {
  for (const Named& n : table) {
    if (n.name == text) return n.value;
  }
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The last value of `field` among encoded fields, as the parser keeps the last of a known one.
std::optional<int> LastVarint(const std::string& encoded, int field) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                                            static_cast<int>(encoded.size()));
  std::optional<int> found;
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    uint64_t varint = 0;
    uint32_t fixed32 = 0;
    uint64_t fixed64 = 0;
    uint32_t length = 0;
    // The low three bits of a tag are the wire type and the rest is the field number: tag 8 is
    // field 1 as a varint. Values of other fields still have to be consumed, or the next ReadTag
    // would start in the middle of one.
    switch (tag & 7) {
      case 0:
        // Input cut short ends the walk with whatever was found before it.
        if (!in.ReadVarint64(&varint)) return found;
        // An enum is an int32 on the wire, negative numbers sign-extended to 64 bits.
        if (static_cast<int>(tag >> 3) == field) found = static_cast<int32_t>(varint);
        break;
      case 1:
        if (!in.ReadLittleEndian64(&fixed64)) return found;
        break;
      case 2:
        if (!in.ReadVarint32(&length) || !in.Skip(static_cast<int>(length))) return found;
        break;
      case 5:
        if (!in.ReadLittleEndian32(&fixed32)) return found;
        break;
      default:  // groups: the parser would have refused the message
        return found;
    }
  }
  return found;
}

}  // namespace

std::string MessageTypeName(int value) { return NameIn(kMessageTypes, value); }
std::string ResponseStatusName(int value) { return NameIn(kResponseStatuses, value); }
std::optional<int> ParseMessageType(std::string_view text) { return ParseIn(kMessageTypes, text); }
std::optional<int> ParseResponseStatus(std::string_view text) {
  return ParseIn(kResponseStatuses, text);
}

std::optional<int> ReceivedEnum(bool has, int value, const std::string& unknown_fields, int field) {
  if (has) return value;
  return LastVarint(unknown_fields, field);
}

}  // namespace p2p::autonat
