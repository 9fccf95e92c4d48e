/*
 * Collects the host figures from the system readers into one struct of texts and turns it into
 * JSON. ordered_json keeps the keys in the order written here, and the nested uptime goes through
 * its own to_json overload.
 */
#include "internal/dashboard/dashboard.h"

#include "internal/system/disk.h"
#include "internal/system/host_facts.h"

namespace zerla::dashboard {

namespace {

constexpr const char* kRoot = "/";

}  // namespace

void to_json(nlohmann::ordered_json& j, const UpTimeOutput& r) {
  j = nlohmann::ordered_json{{"number", r.number}, {"unit", r.unit}};
}

void to_json(nlohmann::ordered_json& j, const InfoOutput& r) {
  j = nlohmann::ordered_json{{"uptime", r.uptime},         {"cpu_cores", r.cpu_cores},
                             {"cpu_usage", r.cpu_usage},   {"mem_total", r.mem_total},
                             {"mem_usage", r.mem_usage},   {"cpu_temperature", r.cpu_temperature},
                             {"disk_total", r.disk_total}, {"disk_usage", r.disk_usage},
                             {"status", r.status}};
}

InfoOutput DashboardInfo(base::Clock& clock) {
  InfoOutput out;
  system::UpTime up = system::GetUpTime();
  out.uptime = {.number = std::move(up.value), .unit = std::move(up.unit)};
  out.cpu_cores = system::NumCPU().text;
  // Blocks until the sample's second has passed on `clock`, so a manual clock lets a test end the
  // wait by hand.
  out.cpu_usage = system::GetCpuPercent(clock).text;
  out.cpu_temperature = system::GetCpuTemp().text;
  out.mem_total = system::GetMemTotal().text;
  out.mem_usage = system::GetMemPercent().text;
  out.disk_total = system::GetDiskTotal(kRoot).text;
  out.disk_usage = system::GetDiskPercent(kRoot).text;
  // Constant: an unreadable figure shows in its own text and does not turn this false.
  out.status = true;
  return out;
}

}  // namespace zerla::dashboard
