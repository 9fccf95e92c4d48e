#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zerla::util {

using base::EscapeHTMLInJSON;

// Compact JSON, HTML characters escaped, invalid UTF-8 replaced by U+FFFD. Keys keep the order
// of the value: record field order for nlohmann::ordered_json, sorted for nlohmann::json.
template <typename Json>
[[nodiscard]] std::string EncodeJSON(const Json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// EncodeJSON of any value with a JSON form, in its fields' order, followed by a newline.
template <typename T>
[[nodiscard]] std::string InterfaceConvertToBytes(const T& value) {
  return EncodeJSON(nlohmann::ordered_json(value)) + '\n';
}

}  // namespace zerla::util
