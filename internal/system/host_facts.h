#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "internal/system/fact.h"

namespace zerla::system {

// Host facts from /proc and /sys (below the file-system root), each with its fallback text.
// Thread-safe; only GetCpuPercent blocks (for its 1 s measurement).

// Boot time in milliseconds since the Unix epoch; fallback "0".
[[nodiscard]] Fact GetBootTime();

// The uptime in its largest non-zero unit ("day", "hour", "minute", else "second"); fallback
// ("0", "second").
struct UpTime {
  std::string value;
  std::string unit;
  std::optional<base::Error> error;
};
[[nodiscard]] UpTime GetUpTime();

// Physical CPU cores, not logical processors; fallback "0".
[[nodiscard]] Fact NumCPU();

// CPU utilisation over 1 s of `clock` in whole percent; fallback "0".
[[nodiscard]] Fact GetCpuPercent(base::Clock& clock = base::RealClock());
// The utilisation between two readings of /proc/stat; "0" without an error when no time passed.
[[nodiscard]] Fact CpuPercentBetween(std::string_view stat_before, std::string_view stat_after);

// The first "cpu-thermal" / "cpu_thermal" sensor above 0 degrees, "%.2f"; "0.00" without one;
// fallback "null" when no sensor can be listed.
[[nodiscard]] Fact GetCpuTemp();

// Total memory in GiB, "%.2f"; fallback "0".
[[nodiscard]] Fact GetMemTotal();
// Used memory in whole percent; fallback "0".
[[nodiscard]] Fact GetMemPercent();

}  // namespace zerla::system
