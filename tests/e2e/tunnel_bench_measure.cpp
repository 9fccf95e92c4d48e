/*
 * Runs iperf3 and ping inside a network namespace and turns their text into figures; CPU time and
 * load come straight from /proc. RunIperf and RunPing build a command line, send it through InNs
 * and hand the output to ParseIperf or ParsePing, which start no process and so can be tested on
 * fixed text. Failures travel up as the error of a base::Result, while Summarize and LoadAverage
 * return plain values. The functions share no state and can be called in any order.
 */
#include "tests/e2e/tunnel_bench_measure.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/error.h"
#include "base/testing/command.h"
#include "tests/e2e/percentile.h"

namespace e2e::tunnel_bench {
namespace {

base::Result<std::string> InNs(const std::string& ns, std::vector<std::string> argv,
                               base::Duration timeout) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return base::testing::RunCommand(argv, timeout);
}

}  // namespace

base::Result<Transfer> RunIperf(const std::string& ns, const std::string& to, int seconds,
                                bool reverse) {
  std::vector<std::string> argv = {
      "iperf3", "-c", to, "-t", std::to_string(seconds), "-J", "--connect-timeout", "5000"};
  if (reverse) argv.push_back("-R");
  // The 30 s on top cover connecting (at most 5 s, from --connect-timeout in ms) and printing the
  // report: a 10 s transfer is given 40 s.
  auto output = InNs(ns, argv, base::seconds(seconds + 30));
  if (!output) return std::unexpected(output.error());
  return ParseIperf(*output);
}

base::Result<Transfer> ParseIperf(const std::string& output) {
  const size_t begin = output.find('{');
  const size_t end = output.rfind('}');
  // A report cut off before its first closing brace ends here, not in the JSON parser.
  if (begin == std::string::npos || end == std::string::npos || end < begin) {
    return std::unexpected(base::Errorf("no iperf3 report in {:?}", output));
  }
  const auto report = nlohmann::json::parse(output.substr(begin, end - begin + 1), nullptr,
                                            /*allow_exceptions=*/false);
  if (report.is_discarded()) return std::unexpected(base::Error("iperf3 report unreadable"));
  // Checked before the totals: a failed run can carry an empty "end" beside its error, and would
  // otherwise be reported as having no totals.
  if (report.contains("error")) {
    return std::unexpected(base::Errorf("iperf3: {}", report["error"].dump()));
  }
  const auto totals = report.value("end", nlohmann::json::object());
  const auto received = totals.value("sum_received", nlohmann::json());
  const auto sent = totals.value("sum_sent", nlohmann::json());
  if (!received.is_object()) return std::unexpected(base::Error("iperf3 report has no totals"));
  // Rate and bytes are the receiver's; only the retransmits come from the sender's totals, and
  // they read 0 if those are missing.
  return Transfer{.mbps = received.value("bits_per_second", 0.0) / 1e6,
                  .bytes = received.value("bytes", uint64_t{0}),
                  .retransmits = sent.is_object() ? sent.value("retransmits", uint64_t{0}) : 0};
}

base::Result<RoundTrips> RunPing(const std::string& ns, const std::string& to, int count,
                                 double interval_s) {
  auto output = InNs(ns,
                     {"ping", "-n", "-c", std::to_string(count), "-i",
                      fmt::format("{:.3f}", interval_s), "-W", "1", to},
                     base::seconds(30 + static_cast<int>(count * interval_s)));
  if (!output) return std::unexpected(output.error());
  return ParsePing(*output);
}

base::Result<RoundTrips> ParsePing(const std::string& output) {
  RoundTrips trips;
  bool summary = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The summary's "time 4ms" has no '=' and so adds no sample. The 6 below is the length of "
    // time="; strtod stops at " ms", so "time=0.045 ms" becomes 45.
    if (const size_t at = line.find(" time="); at != std::string::npos) {
      trips.micros.push_back(std::strtod(line.c_str() + at + 6, nullptr) * 1000);
    } else if (line.find(" packets transmitted") != std::string::npos) {
      trips.sent = std::atoi(line.c_str());
      summary = true;
    }
  }
  // Without the summary the number sent is unknown, and losses could not be told from a run cut
  // short.
  if (!summary) return std::unexpected(base::Errorf("no ping summary in {:?}", output));
  return trips;
}

nlohmann::json Summarize(RoundTrips trips) {
  nlohmann::json out = {{"sent", trips.sent}, {"received", trips.micros.size()}};
  if (trips.micros.empty()) return out;
  // Sorts the by-value parameter, so the caller's samples keep their order.
  std::sort(trips.micros.begin(), trips.micros.end());
  out["p50_us"] = Percentile(trips.micros, 50);
  out["p99_us"] = Percentile(trips.micros, 99);
  return out;
}

base::Result<CpuTime> CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields are counted after it.
  const size_t close = stat.rfind(')');
  // A process that is gone leaves the string empty, which ends here too.
  if (close == std::string::npos) return std::unexpected(base::Errorf("no /proc/{}/stat", pid));
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the name: state (3rd field) ... utime (14th) and stime (15th).
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  // The loop has consumed fields 3 to 13, eleven words, so the next two reads are fields 14 and
  // 15.
  uint64_t utime = 0;
  uint64_t stime = 0;
  if (!(fields >> utime >> stime)) {
    return std::unexpected(base::Errorf("/proc/{}/stat unreadable", pid));
  }
  // Both times are counted in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return CpuTime{.user = static_cast<double>(utime) / tick,
                 .system = static_cast<double>(stime) / tick};
}

// An unreadable file gives three zeros, not an error.
std::vector<double> LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::vector<double> load(3, 0.0);
  in >> load[0] >> load[1] >> load[2];
  return load;
}

}  // namespace e2e::tunnel_bench
