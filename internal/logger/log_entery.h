#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace zerla::logger {

// One entry as the controller's log intake takes it.
struct LogEntery {
  uint64_t ID = 0;  // not sent
  uint32_t Level = 0;
  std::string Message;
  std::string Program;
  std::string Function;
  base::WallTime CreatedAt;
  bool IsDiagnose = false;  // not sent
};

// {"level", "message", "program", "function", "createdAt"} in this order.
void to_json(nlohmann::ordered_json& json, const LogEntery& entry);

// RFC 3339 in local time with up to nine fractional digits, trailing zeros dropped, and the zone
// offset ("Z" when it is zero): "2026-01-05T14:03:07.5+01:00".
[[nodiscard]] std::string FormatRFC3339Nano(base::WallTime when);

}  // namespace zerla::logger
