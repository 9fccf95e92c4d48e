#include "p2p-stack/p2p/host/autonat/pb_enum.h"

#include <charconv>
#include <span>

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

}  // namespace

std::string MessageTypeName(int value) { return NameIn(kMessageTypes, value); }
std::string ResponseStatusName(int value) { return NameIn(kResponseStatuses, value); }
std::optional<int> ParseMessageType(std::string_view text) { return ParseIn(kMessageTypes, text); }
std::optional<int> ParseResponseStatus(std::string_view text) {
  return ParseIn(kResponseStatuses, text);
}

}  // namespace p2p::autonat
