// Tunnel figures: two test agents carry iperf3 TCP and ping between their dp-tun0 devices, on the
// direct and the relayed path and in each tunnel mode, beside the bare veth path between the same
// agent namespaces in the same run. Each path and mode runs --repetitions times, the tunnel and
// the veth interleaved so that both see the same load of the machine. Every step is bounded in
// time and nothing is asserted: a failed step is recorded and the run goes on. Writes a JSON
// report and prints a short summary (medians over the repetitions). Needs root, ping and iperf3.
//
//   zerla_tunnel_bench [--out=<file>] [--repetitions=<n>] [--seconds=<iperf3 seconds>]
//                      [--path=direct|relayed] [--mode=high_throughput|low_latency]
//                      [--budget=<seconds>]

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/task.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "tests/e2e/tunnel_bench_measure.h"
#include "tests/e2e/tunnel_topology.h"

namespace e2e::tunnel_bench {
namespace {

using nlohmann::json;

// Each chosen path and mode becomes one case: RunCase builds a topology, Prepare brings up the
// link and an iperf3 server, and MeasureRoute takes the same figures over the tunnel and over the
// bare veth path. Results travel as JSON, and a failed step leaves an "error" entry where its
// figures would be. The summary functions take medians over whatever numbers they find, so a
// missing figure ends up as null and prints as "-". Run gathers the cases, writes the full report
// and then prints the short text.
constexpr int kPings = 1000;
// 1000 pings 2 ms apart take about 2 s, which fits inside the default 5 s transfer. With
// --seconds=1 part of the loaded series would run after the transfer has ended.
constexpr double kPingInterval = 0.002;
constexpr const char* kIperfPort = "5201";
constexpr base::Duration kLinkWatchdog = base::seconds(60);

// The defaults give 2 paths times 2 modes, so 4 cases of 3 repetitions each.
struct Options {
  std::string out = "tunnel_bench.json";
  int repetitions = 3;
  int seconds = 5;
  std::vector<Path> paths = {Path::kDirect, Path::kRelayed};
  std::vector<std::string> modes = {"high_throughput", "low_latency"};
  // Shared by all cases and checked only before a repetition, so one that has started runs to its
  // end.
  int budget_s = 1500;
};

// Accepts a whole decimal number from 1 up that fits an int. "5" gives 5; "", "0", "-3", "5s" and
// an overflowing value give nothing.
std::optional<int> Number(const std::string& text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  bool path_set = false;
  bool mode_set = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const size_t eq = arg.find('=');
    // Without "=" eq is npos, so name is the whole argument and value is empty; every branch below
    // then refuses it as unknown.
    const std::string_view name = arg.substr(0, eq);
    const std::string value(eq == std::string_view::npos ? "" : arg.substr(eq + 1));
    const auto number = Number(value);
    if (name == "--out" && !value.empty()) {
      options.out = value;
    } else if (name == "--repetitions" && number) {
      options.repetitions = *number;
    } else if (name == "--seconds" && number) {
      options.seconds = *number;
    } else if (name == "--budget" && number) {
      options.budget_s = *number;
    } else if (name == "--path" && (value == "direct" || value == "relayed")) {
      // The first --path drops the default list and later ones append, so the cases run in the
      // order given. --mode works the same way.
      if (!path_set) options.paths.clear();
      path_set = true;
      options.paths.push_back(value == "direct" ? Path::kDirect : Path::kRelayed);
    } else if (name == "--mode" && (value == "high_throughput" || value == "low_latency")) {
      if (!mode_set) options.modes.clear();
      mode_set = true;
      options.modes.push_back(value);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return std::nullopt;
    }
  }
  return options;
}

const char* PathName(Path path) { return path == Path::kDirect ? "direct" : "relayed"; }

// Where the figures of one path are taken: from agent a's namespace to an address of agent b.
struct Route {
  std::string ns;
  std::string to;
};

// Adds up the processes' CPU times so far; one whose times cannot be read counts as zero, and an
// empty list gives zero.
CpuTime CpuOf(const std::vector<pid_t>& pids) {
  CpuTime total;
  for (pid_t pid : pids) {
    const CpuTime one = CpuSeconds(pid).value_or(CpuTime{});
    total.user += one.user;
    total.system += one.system;
  }
  return total;
}

// One transfer and, when `pids` are given, the CPU time those processes spent on it per GB
// (10^9 bytes) the receiver got.
json MeasureTransfer(const Route& route, bool reverse, int seconds,
                     const std::vector<pid_t>& pids) {
  // The counters are running totals, so the cost of the transfer is the difference between the
  // readings on either side of it. Whatever else the processes do meanwhile is counted too,
  // including carrying the pings under load.
  const CpuTime before = CpuOf(pids);
  auto transfer = RunIperf(route.ns, route.to, seconds, reverse);
  const CpuTime after = CpuOf(pids);
  if (!transfer) return {{"error", transfer.error().Message()}};
  json out = {
      {"mbps", transfer->mbps}, {"bytes", transfer->bytes}, {"retransmits", transfer->retransmits}};
  // Without bytes there is nothing to divide by, so the CPU figures are left out rather than
  // written as zero.
  if (!pids.empty() && transfer->bytes > 0) {
    const double user = after.user - before.user;
    const double system = after.system - before.system;
    out["cpu_user_s"] = user;
    out["cpu_system_s"] = system;
    // For example 1.25e9 bytes received for 4 s of user and 2 s of system time give 6 / 1.25 = 4.8
    // CPU-s/GB, and a system share of 2 / 6, about 0.33.
    out["cpu_s_per_gb"] = (user + system) / (static_cast<double>(transfer->bytes) / 1e9);
    // Both differences can be zero after a very short transfer, and 0 / 0 is not a usable share.
    if (user + system > 0) out["cpu_system_share"] = system / (user + system);
  }
  return out;
}

json MeasurePing(const Route& route) {
  auto trips = RunPing(route.ns, route.to, kPings, kPingInterval);
  if (!trips) return {{"error", trips.error().Message()}};
  return Summarize(std::move(*trips));
}

// The transfer's data connection is up: ss lists it beside the control connection.
bool TransferRunning(const std::string& ns) {
  auto sockets =
      base::testing::RunCommand({"ip", "netns", "exec", ns, "ss", "-Htn", "state", "established",
                                 "dport", "=", std::string(":") + kIperfPort});
  if (!sockets) return false;
  // With no header, ss prints one line per socket, so two newlines mean the control and the data
  // connection. One line alone means that the test has not begun to send.
  return std::count(sockets->begin(), sockets->end(), '\n') >= 2;
}

// Idle round trips, the forward transfer with round trips under its load, the reverse transfer.
json MeasureRoute(const Route& route, const Options& options, const std::vector<pid_t>& pids) {
  json out;
  out["ping_idle"] = MeasurePing(route);
  {
    // Written by the task and read only after Join, so it needs no lock. It is declared before the
    // task because the closure refers to it.
    json forward;
    base::Task transfer([&](const base::Context&) {
      forward = MeasureTransfer(route, /*reverse=*/false, options.seconds, pids);
    });
    // Pinging before the data connection exists would record idle round trips as loaded ones.
    if (base::testing::Eventually([&] { return TransferRunning(route.ns); }, base::seconds(5))) {
      out["ping_load"] = MeasurePing(route);
    } else {
      out["ping_load"] = {{"error", "the transfer did not start"}};
    }
    transfer.Join();
    out["forward"] = forward;
  }
  out["reverse"] = MeasureTransfer(route, /*reverse=*/true, options.seconds, pids);
  return out;
}

// The neighbour's link as agent `i` reports it: its status and endpoint.
json LinkOf(TunnelTopology& topology, int i) {
  // The agent has to be running to answer, so this is called before the agents are stopped. With
  // two agents, 1 - i is the other one.
  const json reply = topology.agent(i).Send("DP-GetStatus");
  const json* record = FindRecord(reply, topology.agent(1 - i).id);
  // The whole reply is kept in the report, to show what the agent did list.
  if (!record) return {{"error", "no link record"}, {"reply", reply}};
  return {{"status", record->value("status", "")}, {"endpoint", record->value("endpoint", "")}};
}

// Starts the agents and waits for their link, the first ping through it and an iperf3 server in
// agent b's namespace. On the relayed path agent b sits behind its NAT: its NAT forwards the
// iperf3 port and pings from agent a's NAT to it, so that the bare path crosses both NATs.
base::Result<std::unique_ptr<Child>> Prepare(TunnelTopology& topology) {
  if (auto started = topology.StartAgents(); !started) return std::unexpected(started.error());
  const bool direct = topology.options().path == Path::kDirect;
  for (int i = 0; i < 2; ++i) {
    // On the direct path the endpoint must be the neighbour's carrier address; the colon closes
    // it, so an address ending in .2 is not taken for one ending in .20. The relayed path sets no
    // condition on the endpoint.
    const std::string prefix = direct ? topology.agent(1 - i).carrier + ":" : "";
    auto link = topology.WaitForLink(i, direct ? "direct" : "relay", prefix, kLinkWatchdog);
    if (!link) return std::unexpected(link.error());
  }
  if (auto ping = topology.WaitForPing(0, base::seconds(20)); !ping) {
    return std::unexpected(ping.error());
  }
  const Agent& server = topology.agent(1);
  // The caller receives the server process and owns it; on an early return below it goes away with
  // this local.
  auto iperf = Child::Start({"ip", "netns", "exec", server.ns, "iperf3", "-s", "-p", kIperfPort},
                            server.root + "/iperf3.log");
  if (!iperf) return std::unexpected(iperf.error());
  const bool listening = base::testing::Eventually(
      [&] {
        auto sockets = server.In({"ss", "-Hltn", "sport", "=", std::string(":") + kIperfPort});
        // ss also succeeds when no socket matches, so the sign of a listening server is non-empty
        // output.
        return sockets && !sockets->empty();
      },
      base::seconds(10));
  if (!listening) {
    return std::unexpected(base::Errorf("iperf3 server not listening: {}", (*iperf)->Log()));
  }
  if (!direct) {
    const std::string from = topology.NatOuterAddress(0);
    // The rules match only packets from agent a's NAT, and of those only the iperf3 port and echo
    // requests, so other traffic reaching this NAT keeps its usual handling. Replies need no rule:
    // connection tracking reverses the translation.
    for (std::vector<std::string> match :
         {std::vector<std::string>{"-p", "tcp", "--dport", kIperfPort},
          std::vector<std::string>{"-p", "icmp", "--icmp-type", "echo-request"}}) {
      std::vector<std::string> argv = {"iptables", "-t",   "nat", "-A", "PREROUTING",
                                       "-i",       "eth0", "-s",  from};
      argv.insert(argv.end(), match.begin(), match.end());
      argv.insert(argv.end(), {"-j", "DNAT", "--to-destination", server.carrier});
      if (auto r = topology.net().Exec(topology.nat(1), argv); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  return std::move(*iperf);
}

using Clock = std::chrono::steady_clock;

// Every repetition of one path and mode on one topology; the drop counters at the end.
json RunCase(Path path, const std::string& mode, const Options& options,
             Clock::time_point give_up) {
  // "runs" exists from the start, so a case that fails in setup can still be summarised, with 0
  // repetitions and null figures.
  json result = {{"path", PathName(path)}, {"mode", mode}, {"runs", json::array()}};
  auto topology = TunnelTopology::Make({.path = path, .tunnel_mode = mode});
  if (!topology) {
    result["error"] = topology.error().Message();
    return result;
  }
  // Declared after the topology and so destroyed before it: the server must not outlive the
  // namespace it runs in.
  auto iperf = Prepare(**topology);
  if (!iperf) {
    result["error"] = iperf.error().Message();
    return result;
  }
  TunnelTopology& t = **topology;
  const Route tunnel{t.agent(0).ns, t.agent(1).tunnel_ip};
  // On the relayed path agent b cannot be addressed directly, so the bare path aims at its NAT,
  // where the rules added by Prepare pass the traffic on.
  const Route veth{t.agent(0).ns,
                   path == Path::kDirect ? t.agent(1).carrier : t.NatOuterAddress(1)};
  // Both agents are counted, so the cost per GB covers the sending and the receiving side
  // together.
  const std::vector<pid_t> pids = {t.agent(0).process->Pid(), t.agent(1).process->Pid()};
  for (int rep = 1; rep <= options.repetitions; ++rep) {
    // The limit is one point in time for the whole program. If it passes during repetition 2 of 3,
    // that one finishes and the note reads "repetitions 3.. past the time budget"; later cases are
    // still set up, but skip from repetition 1.
    if (Clock::now() > give_up) {
      result["skipped"] = fmt::format("repetitions {}.. past the time budget", rep);
      break;
    }
    std::fprintf(stderr, "%s/%s repetition %d\n", PathName(path), mode.c_str(), rep);
    json run = {{"repetition", rep}};
    run["tunnel"] = MeasureRoute(tunnel, options, pids);
    // No process IDs, so the veth figures carry no CPU time: the agents do not carry this traffic.
    run["veth"] = MeasureRoute(veth, options, {});
    result["runs"].push_back(run);
  }
  result["link"] = {LinkOf(t, 0), LinkOf(t, 1)};
  (*iperf).reset();
  // The agents print their drop counters when they stop.
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "agent_a" : "agent_b";
    // A non-empty text from Terminate is kept under "stop", which appears only in the full case
    // and not in its summary.
    const std::string ended = t.agent(i).process->Terminate();
    if (!ended.empty()) result["stop"][name] = ended;
    auto drops = t.agent(i).Drops();
    // A string instead of an object marks counters that could not be read; DropsLine prints it as
    // it stands.
    result["drops"][name] = drops ? json(*drops) : json("unavailable: " + drops.error().Message());
  }
  return result;
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives index 2, which is 3.
std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median over the runs of the figure at `pointer`, or of the tunnel's figure less the
// veth's at `pointer` (below each) with `added`.
json MedianOf(const json& runs, const std::string& pointer, bool added = false) {
  // With `added` the subtraction is done within each repetition, before the median. Tunnel 100,
  // 200, 300 and veth 10, 150, 20 give 90, 50, 280 and so 90, where the difference of the two
  // medians would be 180. A repetition lacking either figure is left out.
  std::vector<double> values;
  for (const json& run : runs) {
    const json::json_pointer at(pointer);
    const json::json_pointer tunnel("/tunnel" + pointer);
    const json::json_pointer veth("/veth" + pointer);
    // contains has to come first, since a const json must not be indexed at a path it lacks. A
    // failed step has only "error" there.
    if (!added && run.contains(at) && run[at].is_number()) values.push_back(run[at].get<double>());
    if (added && run.contains(tunnel) && run.contains(veth) && run[tunnel].is_number() &&
        run[veth].is_number()) {
      values.push_back(run[tunnel].get<double>() - run[veth].get<double>());
    }
  }
  const auto median = Median(values);
  return median ? json(*median) : json(nullptr);
}

json SummarizeRoute(const json& runs, const std::string& route) {
  json out;
  for (const char* figure :
       {"/forward/mbps", "/reverse/mbps", "/forward/cpu_s_per_gb", "/reverse/cpu_s_per_gb",
        "/forward/cpu_system_share", "/reverse/cpu_system_share", "/ping_idle/p50_us",
        "/ping_idle/p99_us", "/ping_load/p50_us", "/ping_load/p99_us"}) {
    // "/forward/mbps" becomes the flat key "forward_mbps", while the lookup uses
    // "/tunnel/forward/mbps". RouteLine builds the same keys, so the two must change together.
    std::string key = std::string(figure + 1);
    std::replace(key.begin(), key.end(), '/', '_');
    out[key] = MedianOf(runs, "/" + route + figure);
  }
  return out;
}

// "repetitions" counts the runs recorded, not those asked for; a run in which a step failed still
// counts.
json SummarizeCase(const json& result) {
  const json& runs = result["runs"];
  json out = {{"path", result["path"]},
              {"mode", result["mode"]},
              {"repetitions", runs.size()},
              {"tunnel", SummarizeRoute(runs, "tunnel")},
              {"veth", SummarizeRoute(runs, "veth")},
              {"added_idle_p50_us", MedianOf(runs, "/ping_idle/p50_us", true)},
              {"added_idle_p99_us", MedianOf(runs, "/ping_idle/p99_us", true)}};
  for (const char* key : {"drops", "link", "error", "skipped"}) {
    if (result.contains(key)) out[key] = result[key];
  }
  return out;
}

// A null figure prints as "-". With one decimal, 4.83 prints as "4.8" and the unit.
std::string Figure(const json& value, const char* unit, int decimals = 0) {
  if (!value.is_number()) return "-";
  return fmt::format("{:.{}f}{}", value.get<double>(), decimals, unit);
}

// Indexes a const json without checking, which relies on SummarizeRoute writing every key, with
// null for a missing figure.
std::string RouteLine(const char* name, const json& figures, bool cpu) {
  std::string line = fmt::format("  {:<7}", name);
  for (const auto& [key, label] : {std::pair{"forward", "fwd"}, std::pair{"reverse", "; rev"}}) {
    const std::string direction(key);
    line += fmt::format("{} {}", label, Figure(figures[direction + "_mbps"], " Mbit/s"));
    if (!cpu) continue;
    const json& share = figures[direction + "_cpu_system_share"];
    // The share is stored as a fraction, so 0.33 prints as "33%"; null goes through unchanged and
    // prints as "-".
    line += fmt::format(", {} ({} system)",
                        Figure(figures[direction + "_cpu_s_per_gb"], " CPU-s/GB", 1),
                        Figure(share.is_number() ? json(share.get<double>() * 100) : share, "%"));
  }
  return line + fmt::format("\n         ping idle p50 {} p99 {}; under load p50 {} p99 {}\n",
                            Figure(figures["ping_idle_p50_us"], " us"),
                            Figure(figures["ping_idle_p99_us"], " us"),
                            Figure(figures["ping_load_p50_us"], " us"),
                            Figure(figures["ping_load_p99_us"], " us"));
}

// The drops that happened: the non-zero counters of each agent.
std::string DropsLine(const json& drops) {
  std::string line = "  drops:";
  for (const auto& [agent, counts] : drops.items()) {
    line += " " + agent + " ";
    if (!counts.is_object()) {
      line += counts.dump();
      continue;
    }
    std::string nonzero;
    for (const auto& [reason, n] : counts.items()) {
      if (n.is_number() && n.get<uint64_t>() > 0) {
        nonzero += fmt::format(", {}: {}", reason, n.dump());
      }
    }
    // Each entry was added with a leading ", ", and substr(2) cuts the first one off. Counters a =
    // 0 and b = 3 give "{b: 3}".
    line += nonzero.empty() ? "none" : "{" + nonzero.substr(2) + "}";
  }
  return line + "\n";
}

// Reads both load averages, so Run must have stored the "end" value before calling it.
std::string HumanSummary(const json& report) {
  const auto& load = report["load_average"];
  std::string text = fmt::format("load average {} at the start, {} at the end, {} CPUs\n",
                                 load["start"].dump(), load["end"].dump(), report["cpus"].dump());
  for (const json& c : report["summary"]) {
    text += fmt::format("{}/{} (median of {})\n", c["path"].get<std::string>(),
                        c["mode"].get<std::string>(), c["repetitions"].dump());
    if (c.contains("error")) text += "  error: " + c["error"].get<std::string>() + "\n";
    if (c.contains("skipped")) text += "  skipped " + c["skipped"].get<std::string>() + "\n";
    text += RouteLine("tunnel", c["tunnel"], true);
    text += RouteLine("veth", c["veth"], false);
    text +=
        fmt::format("  added idle round trip: p50 {} p99 {}\n",
                    Figure(c["added_idle_p50_us"], " us"), Figure(c["added_idle_p99_us"], " us"));
    if (c.contains("drops")) text += DropsLine(c["drops"]);
    // The targets are printed beside the figures for the reader; nothing compares them.
    if (c["path"] == "direct" && c["mode"] == "high_throughput") {
      text += "  target: TCP >= 1000 Mbit/s at <= 10 CPU-s/GB of both agents\n";
    }
    if (c["mode"] == "low_latency") {
      text += "  target: adds <= 175 us at p50 and <= 1500 us at p99 to the veth, idle\n";
    }
  }
  return text;
}

int Run(const Options& options) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (namespaces, TUN devices, packet filter)\n");
    return 1;
  }
  for (const char* tool : {"ping", "iperf3", "ss"}) {
    if (base::testing::FindProgram(tool).empty()) {
      std::fprintf(stderr, "%s is not installed\n", tool);
      return 1;
    }
  }
  // The budget starts here, before the first topology is built, so setup time counts against it. A
  // steady clock keeps it unaffected by changes to the system time.
  const auto give_up = Clock::now() + std::chrono::seconds(options.budget_s);
  json report = {{"cpus", ::sysconf(_SC_NPROCESSORS_ONLN)},
                 {"settings",
                  {{"repetitions", options.repetitions},
                   {"iperf3_seconds", options.seconds},
                   {"pings", kPings},
                   {"ping_interval_s", kPingInterval}}},
                 {"cases", json::array()},
                 {"summary", json::array()}};
  report["load_average"]["start"] = LoadAverage();
  for (Path path : options.paths) {
    for (const std::string& mode : options.modes) {
      json result = RunCase(path, mode, options, give_up);
      // The summary must be taken before the next line moves the result away.
      report["summary"].push_back(SummarizeCase(result));
      report["cases"].push_back(std::move(result));
    }
  }
  report["load_average"]["end"] = LoadAverage();
  // The temporary stream is closed at the end of this statement, so the file is written before the
  // summary is printed. Nothing is written earlier, so an interrupted run leaves no new report.
  std::ofstream(options.out) << report.dump(2) << "\n";
  std::fputs(HumanSummary(report).c_str(), stdout);
  std::printf("report: %s\n", options.out.c_str());
  // Failed cases do not change the exit code; they show up in the report and the summary.
  return 0;
}

}  // namespace
}  // namespace e2e::tunnel_bench

int main(int argc, char** argv) {
  const auto options = e2e::tunnel_bench::ParseOptions(argc, argv);
  // Exit code 2 means bad arguments, apart from the 1 that Run returns when root or a tool is
  // lacking.
  if (!options) return 2;
  return e2e::tunnel_bench::Run(*options);
}
