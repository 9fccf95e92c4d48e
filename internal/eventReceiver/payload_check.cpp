/*
 * Tests a payload against key rules and words the first problem found. One helper decides whether
 * a value fits a kind and the other names that kind in the message, so a new KeyKind needs a case
 * in both.
 */
#include "internal/eventReceiver/payload_check.h"

#include <algorithm>

#include <fmt/format.h>

namespace zerla::eventReceiver {
namespace {

bool HasKind(const nlohmann::json& value, KeyKind kind) {
  switch (kind) {
    case KeyKind::kBool:
      return value.is_boolean();
    case KeyKind::kText:
      return value.is_string();
    // An empty array passes, since all_of holds when there are no elements.
    case KeyKind::kTextList:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
  }
  return false;
}

const char* KindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::kBool:
      return "a boolean";
    case KeyKind::kText:
      return "a text";
    case KeyKind::kTextList:
      return "a list of texts";
  }
  return "";
}

}  // namespace

std::optional<std::string> CheckPayload(const nlohmann::json& data,
                                        std::span<const KeyRule> rules) {
  if (!data.is_object()) return fmt::format("expected an object, got {}", data.type_name());
  // Rules are tried in the order given and the first one broken ends the check. Keys that no rule
  // names are ignored.
  for (const KeyRule& rule : rules) {
    auto it = data.find(rule.key);
    if (it == data.end()) return fmt::format("missing key \"{}\"", rule.key);
    if (!HasKind(*it, rule.kind))
      return fmt::format("\"{}\" must be {}", rule.key, KindName(rule.kind));
  }
  return std::nullopt;
}

}  // namespace zerla::eventReceiver
