#pragma once

// Checks of the payloads whose keys a data-plane handler reads as given, so that a missing key
// or one of another type is answered with an error instead of reaching the handler.

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace zerla::eventReceiver {

enum class KeyKind { kBool, kText, kTextList };

// A key that must be present with a value of `kind`.
struct KeyRule {
  const char* key;
  KeyKind kind;
};

// What is wrong with `data` ("expected an object, got string", "missing key \"ipAddr\"",
// "\"enableExit\" must be a boolean"), or nullopt when every rule holds.
[[nodiscard]] std::optional<std::string> CheckPayload(const nlohmann::json& data,
                                                      std::span<const KeyRule> rules);

}  // namespace zerla::eventReceiver
