#pragma once

// The dashboard's host figures, all as display texts; each figure falls back to its own text
// when it cannot be read, so the dashboard never fails.

#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace zerla::dashboard {

struct UpTimeOutput {
  std::string number{};  // "number"
  std::string unit{};    // "unit": "day", "hour", "minute" or "second"
};

struct InfoOutput {
  UpTimeOutput uptime{};          // "uptime"
  std::string cpu_cores{};        // "cpu_cores"
  std::string cpu_usage{};        // "cpu_usage": whole percent over one second
  std::string mem_total{};        // "mem_total": GiB, two decimals
  std::string mem_usage{};        // "mem_usage": whole percent
  std::string cpu_temperature{};  // "cpu_temperature": degrees, two decimals, or "null"
  std::string disk_total{};       // "disk_total": GiB of the file system of "/"
  std::string disk_usage{};       // "disk_usage": whole percent of the disk of "/"
  bool status = false;            // "status"
};

// Keys in field order.
void to_json(nlohmann::ordered_json& j, const UpTimeOutput& r);
void to_json(nlohmann::ordered_json& j, const InfoOutput& r);

// Reads the uptime, the CPU count, usage and temperature, the memory, then the disk; `status`
// true. Blocks for the CPU sample: one second of `clock`. Thread-safe.
[[nodiscard]] InfoOutput DashboardInfo(base::Clock& clock = base::RealClock());

}  // namespace zerla::dashboard
