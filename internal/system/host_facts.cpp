/*
 * Reads host facts such as boot time, uptime, cores, CPU load, temperature and memory from /proc
 * and /sys and formats them as display text. Small parsers in the unnamed namespace return an
 * optional or a Result, and the public functions turn a failure into a fallback text with its
 * cause. Nothing is kept between calls. CPU load is the one fact that needs two readings, so
 * GetCpuPercent waits a second between them and leaves the arithmetic to CpuPercentBetween.
 */
#include "internal/system/host_facts.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs_root.h"
#include "base/select.h"
#include "internal/system/proc_text.h"
#include "internal/system/system_file.h"

namespace zerla::system {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

Fact Failed(std::string fallback, base::Error err) {
  return Fact{.text = std::move(fallback), .error = std::move(err)};
}

template <typename T>
std::optional<T> Number(std::string_view text) {
  // After trimming, the whole text must be a number: "12kB", an empty text or a value too large
  // for T gives nullopt. An unsigned T also refuses a minus sign.
  text = Trim(text);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole seconds at the start of "12345.67 890.12".
std::optional<uint64_t> LeadingSeconds(std::string_view text) {
  text = Trim(text);
  // Cutting at the first dot or blank leaves "12345". Without either, the whole text is taken.
  return Number<uint64_t>(text.substr(0, text.find_first_of(". \t")));
}

// The value of "key value" in a /proc file such as /proc/stat ("btime 1700000000").
std::optional<std::string_view> KeyedValue(std::string_view text, std::string_view key) {
  // The first matching line wins, and the key must equal the whole first word. The result is a
  // view into `text`, so the caller has to keep that alive.
  for (std::string_view line : Lines(text)) {
    auto words = Words(line);
    if (words.size() >= 2 && words[0] == key) return words[1];
  }
  return std::nullopt;
}

// Entries of a directory whose names are `prefix` followed by a number, in numeric order.
std::vector<std::filesystem::path> NumberedEntries(std::string_view fixed_dir,
                                                   std::string_view prefix, std::error_code& ec) {
  std::vector<std::pair<uint64_t, std::filesystem::path>> found;
  // If the directory can't be opened, `ec` is set and the loop runs zero times, so the caller gets
  // an empty list and can look at `ec` for the reason.
  for (const auto& entry : std::filesystem::directory_iterator(base::Path(fixed_dir), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // Requiring a number after the prefix drops neighbours such as "cpufreq" and "cpuidle" from
    // the "cpu" entries.
    if (auto n = Number<uint64_t>(std::string_view(name).substr(prefix.size()))) {
      found.emplace_back(*n, entry.path());
    }
  }
  // Sorting by the parsed number puts "hwmon2" before "hwmon10", which sorting by name would not.
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> paths;
  for (auto& [n, path] : found) paths.push_back(std::move(path));
  return paths;
}

// Drops the cause of a failure, because callers treat an unreadable entry as absent and go on to
// the next.
std::optional<std::string> ReadListed(const std::filesystem::path& path) {
  auto text = ReadFilePath(path.string());
  if (!text) return std::nullopt;
  return *text;
}

// Counters accumulated since boot; a single reading says little, and the difference of two gives
// the load.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
};

base::Result<CpuTimes> ParseCpuTimes(std::string_view stat) {
  for (std::string_view line : Lines(stat)) {
    auto words = Words(line);
    // Only the summary line matches; the lines for single CPUs start with "cpu0", "cpu1" and so
    // on.
    if (words.empty() || words[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest time is part of user already.
    CpuTimes times;
    // Stopping at the eighth figure keeps guest time from being counted twice, and a shorter line
    // is accepted as it is. For "cpu 10 0 10 70 10 0 0 0" the total is 100 and idle, which
    // includes iowait, is 80.
    for (size_t i = 1; i < words.size() && i <= 8; ++i) {
      auto v = Number<uint64_t>(words[i]);
      if (!v) return std::unexpected(base::Error(fmt::format("bad cpu figure \"{}\"", words[i])));
      times.total += *v;
      if (i == 4 || i == 5) times.idle += *v;
    }
    return times;
  }
  return std::unexpected(base::Error("no cpu line in /proc/stat"));
}

struct MemInfo {
  uint64_t total_kib = 0;
  uint64_t available_kib = 0;
};

base::Result<MemInfo> ReadMemInfo() {
  auto text = ReadSystemFile("/proc/meminfo");
  if (!text) return std::unexpected(text.error());
  std::map<std::string, uint64_t, std::less<>> values;
  for (std::string_view line : Lines(*text)) {
    auto words = Words(line);
    // Lines look like "MemTotal: 1000 kB"; the name loses its colon and the unit is ignored.
    if (words.size() < 2 || !words[0].ends_with(":")) continue;
    if (auto v = Number<uint64_t>(words[1])) {
      values.emplace(std::string(words[0].substr(0, words[0].size() - 1)), *v);
    }
  }
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = values.find(key);
    return it == values.end() ? 0 : it->second;
  };
  MemInfo info{.total_kib = get("MemTotal"), .available_kib = 0};
  // A missing and a zero total are both refused here, so GetMemPercent can divide by it.
  if (info.total_kib == 0) return std::unexpected(base::Error("no MemTotal in /proc/meminfo"));
  // Kernels before 3.14 do not estimate the available memory.
  info.available_kib = values.contains("MemAvailable")
                           ? get("MemAvailable")
                           : get("MemFree") + get("Buffers") + get("Cached");
  return info;
}

struct Sensor {
  std::string key;
  double celsius = 0;
};

// Temperature sensors: every hwmon device's inputs (keyed by its name), then every thermal zone
// (keyed by its type).
base::Result<std::vector<Sensor>> ListSensors() {
  std::vector<Sensor> sensors;
  // The two sources keep separate error codes, since failing to open one of them is normal and
  // only both together count as a failure.
  std::error_code hwmon_error;
  for (const auto& dir : NumberedEntries("/sys/class/hwmon", "hwmon", hwmon_error)) {
    auto name = ReadListed(dir / "name");
    if (!name) continue;
    std::error_code ec;
    std::vector<std::string> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string file = entry.path().filename().string();
      if (file.starts_with("temp") && file.ends_with("_input")) inputs.push_back(file);
    }
    // Directory order is unspecified, so sorting makes the result repeatable. It is by text:
    // "temp10_input" comes before "temp2_input".
    std::sort(inputs.begin(), inputs.end());
    for (const std::string& input : inputs) {
      auto value = ReadListed(dir / input);
      if (!value) continue;
      // The kernel reports thousandths of a degree: 48312 becomes 48.312. Text that isn't a whole
      // number is skipped.
      if (auto milli = Number<int64_t>(*value)) {
        sensors.push_back({std::string(Trim(*name)), static_cast<double>(*milli) / 1000.0});
      }
    }
  }
  std::error_code thermal_error;
  for (const auto& dir : NumberedEntries("/sys/class/thermal", "thermal_zone", thermal_error)) {
    auto type = ReadListed(dir / "type");
    auto value = ReadListed(dir / "temp");
    if (!type || !value) continue;
    if (auto milli = Number<int64_t>(*value)) {
      sensors.push_back({std::string(Trim(*type)), static_cast<double>(*milli) / 1000.0});
    }
  }
  if (hwmon_error && thermal_error) {
    return std::unexpected(base::Error(fmt::format(
        "no temperature sensors: {}; {}", hwmon_error.message(), thermal_error.message())));
  }
  return sensors;
}

// Physical cores as the sysfs topology shows them: CPUs that share a core list their siblings
// alike.
std::optional<size_t> CoresFromTopology() {
  std::error_code ec;
  // Two cores with two threads each may read "0-1", "0-1", "2-3", "2-3"; the set keeps two
  // entries, one per core. The second file name tried is the older one for the same list.
  std::set<std::string> cores;
  for (const auto& dir : NumberedEntries("/sys/devices/system/cpu", "cpu", ec)) {
    auto siblings = ReadListed(dir / "topology" / "core_cpus_list");
    if (!siblings) siblings = ReadListed(dir / "topology" / "thread_siblings_list");
    if (siblings) cores.insert(std::string(Trim(*siblings)));
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

// Physical cores as /proc/cpuinfo shows them: distinct (physical id, core id) pairs.
std::optional<size_t> CoresFromCpuInfo() {
  auto text = ReadSystemFile("/proc/cpuinfo");
  if (!text) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  // Carried from line to line: a "core id" is paired with the last "physical id" above it. When
  // the file has no such line, it stays empty and cores are told apart by core id alone.
  std::string physical;
  for (std::string_view line : Lines(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "physical id") physical = value;
    if (key == "core id") cores.emplace(physical, value);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

}  // namespace

Fact GetBootTime() {
  auto stat = ReadSystemFile("/proc/stat");
  if (!stat) return Failed("0", stat.error());
  auto value = KeyedValue(*stat, "btime");
  // A line that is missing and a value that isn't a number end in the same error.
  std::optional<uint64_t> seconds = value ? Number<uint64_t>(*value) : std::nullopt;
  if (!seconds) return Failed("0", base::Error("no boot time in /proc/stat"));
  // The kernel gives seconds; the fact is in milliseconds.
  return OkFact(std::to_string(*seconds * 1000));
}

UpTime GetUpTime() {
  auto text = ReadSystemFile("/proc/uptime");
  if (!text) return UpTime{.value = "0", .unit = "second", .error = text.error()};
  std::optional<uint64_t> u = LeadingSeconds(*text);
  if (!u) {
    return UpTime{.value = "0", .unit = "second", .error = base::Error("bad /proc/uptime")};
  }
  // Reports just the largest unit that isn't zero, rounded down: 90000 seconds is 1 day, 7300 is 2
  // hours, 150 is 2 minutes. The order of the tests matters, as each one relies on the larger
  // units having been ruled out.
  if (*u / 86400 > 0)
    return UpTime{.value = std::to_string(*u / 86400), .unit = "day", .error = std::nullopt};
  if (*u % 86400 / 3600 > 0)
    return UpTime{
        .value = std::to_string(*u % 86400 / 3600), .unit = "hour", .error = std::nullopt};
  if (*u % 3600 / 60 > 0)
    return UpTime{.value = std::to_string(*u % 3600 / 60), .unit = "minute", .error = std::nullopt};
  return UpTime{.value = std::to_string(*u % 60), .unit = "second", .error = std::nullopt};
}

Fact NumCPU() {
  std::optional<size_t> cores = CoresFromTopology();
  // /proc/cpuinfo is the fallback for when sysfs lists no siblings at all; the two counts are not
  // combined.
  if (!cores) cores = CoresFromCpuInfo();
  if (!cores) return Failed("0", base::Error("physical CPU cores not found"));
  return OkFact(std::to_string(*cores));
}

Fact CpuPercentBetween(std::string_view stat_before, std::string_view stat_after) {
  auto before = ParseCpuTimes(stat_before);
  if (!before) return Failed("0", before.error());
  auto after = ParseCpuTimes(stat_after);
  if (!after) return Failed("0", after.error());
  // With no ticks between the readings, or counters that went back, the load is "0" without an
  // error. This also keeps the unsigned subtraction below from wrapping and the division from
  // meeting zero.
  if (after->total <= before->total) return OkFact("0");
  double total = static_cast<double>(after->total - before->total);
  // Idle time is checked on its own because it can go down even when the total grew; it then
  // counts as no idle time.
  double idle = after->idle >= before->idle ? static_cast<double>(after->idle - before->idle) : 0;
  double busy = std::max(0.0, total - idle);
  // With 200 ticks passed and 150 of them idle, 50 / 200 gives "25"; fractions are dropped.
  return OkFact(std::to_string(static_cast<int64_t>(busy / total * 100)));
}

Fact GetCpuPercent(base::Clock& clock) {
  auto before = ReadSystemFile("/proc/stat");
  if (!before) return Failed("0", before.error());
  // Blocks the caller until one second after the first reading, measured on the clock passed in.
  // The load is the average over that interval.
  base::Select().OnDeadline(clock, clock.Now() + base::seconds(1), [] {}).Wait();
  auto after = ReadSystemFile("/proc/stat");
  if (!after) return Failed("0", after.error());
  return CpuPercentBetween(*before, *after);
}

Fact GetCpuTemp() {
  auto sensors = ListSensors();
  if (!sensors) return Failed("null", sensors.error());
  double celsius = 0;
  for (const Sensor& sensor : *sensors) {
    // Both spellings of the key are accepted. A reading of zero or below is passed over so that a
    // later sensor can answer, and hwmon devices come before thermal zones in the list.
    if ((sensor.key == "cpu-thermal" || sensor.key == "cpu_thermal") && sensor.celsius > 0) {
      celsius = sensor.celsius;
      break;
    }
  }
  // Sensors that were listed without a match give "0.00" and no error, which differs from the
  // "null" returned when neither source could be opened.
  return OkFact(fmt::format("{:.2f}", celsius));
}

Fact GetMemTotal() {
  auto info = ReadMemInfo();
  if (!info) return Failed("0", info.error());
  // From KiB to bytes to GiB: 8388608 KiB is "8.00".
  return OkFact(fmt::format("{:.2f}", static_cast<double>(info->total_kib) * 1024 / kGiB));
}

Fact GetMemPercent() {
  auto info = ReadMemInfo();
  if (!info) return Failed("0", info.error());
  // If more memory is reported available than exists, usage is zero; the plain subtraction would
  // wrap to a huge number. A total of 1000 with 250 available gives "75".
  uint64_t used = info->total_kib > info->available_kib ? info->total_kib - info->available_kib : 0;
  double percent = static_cast<double>(used) / static_cast<double>(info->total_kib) * 100;
  return OkFact(std::to_string(static_cast<int64_t>(percent)));
}

}  // namespace zerla::system
