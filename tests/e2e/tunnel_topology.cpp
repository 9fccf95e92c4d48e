/*
 * Builds a throwaway network of agents out of Linux namespaces and reads back what those agents
 * do. Make wires the namespaces, starts the relay if the path has one, then lays out and seeds the
 * agents' private directories; StartAgents launches the agents, and the waiting methods are meant
 * for after that. Short commands go through `ip netns exec`, long-running programs through Child,
 * whose log file is how the relay's address, an agent's status port and its drop counters are
 * learned. Waiting is polling under a watchdog, and failures come back as base::Result.
 */
#include "tests/e2e/tunnel_topology.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs_root.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/dataPlane/status_routes.h"
#include "internal/dataPlane/p2p/testing/ws_loopback.h"
#include "internal/eventSender/send_event.h"

namespace e2e {
namespace {

// What of /etc the agent and the tools it runs (ip, iptables through its alternatives link)
// need; the rest of the private /etc stays empty.
constexpr const char* kEtcCopied[] = {
    "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives", "hosts",    "nsswitch.conf",
    "passwd",      "group",      "protocols",    "services",     "iproute2", "hostname"};

constexpr const char* kGateway = "10.200.0.1";
// The address must match the one MakeRelayed puts on the relay namespace's eth0, or the relay has
// nothing to bind to.
constexpr const char* kRelayListen = "/ip4/10.200.0.5/udp/4001/quic-v1";
// The chain in each NAT namespace that holds the drops of direct UDP.
constexpr const char* kDirectChain = "ZT-DIRECT";
// The agent's last line but one when it stops: its drop counters as a JSON object.
constexpr std::string_view kDropsLine = "drops ";

// Drops the output of a command that succeeded, so that it can be returned where only success or
// failure counts.
base::Result<void> Check(base::Result<std::string> done) {
  if (!done) return std::unexpected(done.error());
  return {};
}

// The first failure of steps run in order. Each step is run even after one failed, which does
// no harm in namespaces that are dropped with the topology.
base::Result<void> FirstError(std::initializer_list<base::Result<void>> steps) {
  // The steps have already run by the time this loop looks at them: a braced list evaluates its
  // elements from left to right, so callers can rely on the written order, such as a veth pair
  // made before its ends are configured.
  for (const auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

// Lays out the directories that Agent::Command later passes to the agent. Creating
// /etc/zerla-agent also creates the /etc below `root` that the copies need.
void PrivateDirs(const std::string& root) {
  namespace fs = std::filesystem;
  for (const char* dir : {"/etc/zerla-agent", "/tmp/run/zerla-agent", "/tmp/.dp"}) {
    fs::create_directories(root + dir);
  }
  for (const char* name : kEtcCopied) {
    const fs::path from = fs::path("/etc") / name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // present and is copied as a link. Names this host lacks are skipped.
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::copy(from, root + "/etc/" + name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  }
  // resolv.conf is not among the copied names: every agent starts from the same known text,
  // against which a later change can be seen.
  std::ofstream(root + "/etc/resolv.conf") << kResolver;
}

// Runs `argv` in `ns`, fails with its output.
base::Result<std::string> InNs(const std::string& ns, std::vector<std::string> argv,
                               base::Duration timeout = base::seconds(30)) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return base::testing::RunCommand(argv, timeout);
}

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file, so callers cannot
// tell the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The values are the raw file text, with the newline the kernel ends them with.
std::vector<std::pair<std::string, std::string>> ReadRmemSysctls() {
  std::vector<std::pair<std::string, std::string>> values;
  for (const char* path : {"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/rmem_default"}) {
    values.emplace_back(path, ReadFile(path));
  }
  return values;
}

// Runs the program through a shell for the sake of the redirection. `exec` makes the program take
// over the shell's process, so the PID kept here is the one that signals must reach. The arguments
// and the log path are put in single quotes without escaping, so they must not contain one. If the
// spawn fails, the Child is dropped with pid_ still -1 and there is nothing to signal.
base::Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv,
                                                  std::string log) {
  std::unique_ptr<Child> child(new Child(std::move(log)));
  std::string line = "exec";
  for (const auto& a : argv) line += " '" + a + "'";
  line += fmt::format(" >'{}' 2>&1", child->log_);
  auto spawned =
      base::testing::SpawnWithOutput({"sh", "-c", line}, base::testing::CapturedOutput::kStderr);
  if (!spawned) return std::unexpected(spawned.error());
  child->pid_ = spawned->pid;
  return child;
}

Child::~Child() { (void)Terminate(); }

// A pid_ of -1 means there is nothing left to signal, so the destructor can call this again after
// an explicit call. A process that had already ended by itself is reaped here and reports its own
// status. Exit code 3 gives "exit status 3"; a program that SIGTERM kills outright gives "ended by
// signal 15".
std::string Child::Terminate() {
  if (pid_ >= 0) {
    ::kill(pid_, SIGTERM);
    // A successful Reaped() has stored status_ and set pid_ to -1, which the lines after this
    // block depend on.
    if (!base::testing::Eventually([&] { return Reaped(); }, base::seconds(30))) {
      ::kill(pid_, SIGKILL);
      (void)base::testing::WaitForExit(pid_);
      pid_ = -1;
      return "still running 30 s after SIGTERM";
    }
  }
  if (!status_) return "never started";
  if (WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) return "";
  return WIFSIGNALED(*status_) ? fmt::format("ended by signal {}", WTERMSIG(*status_))
                               : fmt::format("exit status {}", WEXITSTATUS(*status_));
}

std::string Child::Log() const { return ReadFile(log_); }

// Rereads the whole log at each poll and returns it from the first occurrence of `text`, which may
// be one written long before the call. The end of the process also stops the wait, so a crash at
// startup is reported at once with its log instead of after the watchdog.
base::Result<std::string> Child::WaitForLog(const std::string& text, base::Duration watchdog) {
  std::string log;
  const bool found = base::testing::Eventually(
      [&] {
        log = Log();
        // The pid_ test must come first: with -1, waitpid would reap whichever child of the test
        // process has ended.
        return log.find(text) != std::string::npos || (pid_ >= 0 && Reaped());
      },
      watchdog);
  // The wait also ends when the process does, so the text has to be looked for once more.
  const size_t at = log.find(text);
  if (!found || at == std::string::npos) {
    return std::unexpected(base::Errorf("{:?} not in the log{}:\n{}", text,
                                        pid_ < 0 ? " of the ended process" : "", log));
  }
  return log.substr(at);
}

// Collects the exit status without blocking; false while the process still runs. Needs a pid_ that
// is not -1. Clearing pid_ keeps later signals from a PID that the kernel may have given to
// another process.
bool Child::Reaped() {
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  pid_ = -1;
  return true;
}

base::Result<Relay> Relay::Start(const std::string& ns, const std::string& listen,
                                 const std::vector<std::string>& flags, const std::string& log) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, ZERLA_TEST_RELAY, listen};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto process = Child::Start(argv, log);
  if (!process) return std::unexpected(process.error());
  // "relay <peer ID> <address>\n"; the IDs of its Ed25519 key set the line apart from the
  // node's own log lines.
  auto line = (*process)->WaitForLog("relay 12D3", base::seconds(20));
  if (!line) return std::unexpected(base::Wrap(line.error(), "relay start"));
  if (line->find('\n') == std::string::npos) {
    line = (*process)->WaitForLog(*line + "\n", base::seconds(5));
    if (!line) return std::unexpected(base::Wrap(line.error(), "relay start"));
  }
  // The first word, "relay", is read and overwritten by the assignment of the next fields' source
  // stream; a line with fewer than three words leaves the address empty and becomes an error. On
  // that path `process` is dropped, which ends the program.
  std::istringstream words(line->substr(0, line->find('\n')));
  std::string word;
  Relay relay;
  words >> word >> relay.id >> relay.address;
  if (relay.address.empty()) return std::unexpected(base::Errorf("relay said {:?}", *line));
  relay.process = std::move(*process);
  return relay;
}

// The four directories are positional and must be those PrivateDirs made. `mode` follows them:
// "seed" and "peer" for the one-off runs in Seed, "run" for the lasting process of StartAgents.
std::vector<std::string> Agent::Command(std::vector<std::string> mode) const {
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   ns,
                                   ZERLA_TEST_AGENT,
                                   root + "/etc",
                                   root + "/etc/zerla-agent",
                                   root + "/tmp/run/zerla-agent",
                                   root + "/tmp/.dp"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  return argv;
}

nlohmann::json Agent::Send(const std::string& event) const {
  // Points file-system paths below the agent's root for the length of this call, so that the event
  // goes to this agent's socket and not to another's.
  base::ScopedFsRoot fs(root);
  auto result = zerla::eventSender::SendEvent({{"event", event}, {"data", nlohmann::json{}}});
  return result.error ? nlohmann::json{{"error", result.error->Message()}} : result.reply;
}

base::Result<std::string> Agent::In(std::vector<std::string> argv, base::Duration timeout) const {
  return InNs(ns, std::move(argv), timeout);
}

// Needs the agent to have been stopped with process->Terminate() and `process` to be still set,
// since the log is read through it; without a process the log counts as empty.
base::Result<std::map<std::string, uint64_t>> Agent::Drops() const {
  const std::string log = process ? process->Log() : "";
  // The last match is taken, and the newline in front keeps the word from matching in the middle
  // of a line.
  const size_t at = log.rfind("\n" + std::string(kDropsLine));
  if (at == std::string::npos) return std::unexpected(base::Error("no drop counters in the log"));
  // Skips the newline and the six characters of "drops ", so a match at 100 puts the JSON at 107.
  // If no newline follows, the length becomes huge and substr stops at the end of the log.
  const size_t begin = at + 1 + kDropsLine.size();
  const auto counts =
      nlohmann::json::parse(log.substr(begin, log.find('\n', begin) - begin), nullptr, false);
  // Parsing is told not to throw; malformed text gives a discarded value, which is not an object
  // either.
  if (!counts.is_object()) return std::unexpected(base::Error("drop counters unreadable"));
  std::map<std::string, uint64_t> out;
  for (const auto& [reason, n] : counts.items()) out[reason] = n.get<uint64_t>();
  return out;
}

// Searches depth first and returns the first match. The pointer leads into `reply`, so it is valid
// only while `reply` lives unchanged.
const nlohmann::json* FindRecord(const nlohmann::json& reply, const std::string& id) {
  if (reply.is_object()) {
    // The "endpoint" test passes over objects that carry the same ID but describe something other
    // than a link.
    if (reply.value("id", "") == id && reply.contains("endpoint")) return &reply;
    if (auto it = reply.find(id); it != reply.end() && it->is_object()) return &*it;
  }
  // Iterating over a plain JSON value yields that value itself, so without this test the recursion
  // on a string or number would not end.
  if (!reply.is_structured()) return nullptr;
  for (const auto& value : reply) {
    if (const auto* found = FindRecord(value, id)) return found;
  }
  return nullptr;
}

base::Result<std::unique_ptr<TunnelTopology>> TunnelTopology::Make(TopologyOptions options) {
  if (options.agents < 2 || options.agents > 9 ||
      (options.path == Path::kRelayed && options.agents != 2)) {
    return std::unexpected(
        base::Errorf("{} agents: the direct path takes 2 to 9, the relayed 2", options.agents));
  }
  // From here on each early return drops `t`, which ends what was started and removes what was
  // made.
  std::unique_ptr<TunnelTopology> t(new TunnelTopology(std::move(options)));
  // agents() is the size of this vector, so it must have its final size before MakeDirect, Seed
  // and the other loops use it.
  t->agents_.resize(static_cast<size_t>(t->options_.agents));
  auto sw = t->net_.AddNamespace("sw");
  if (!sw) return std::unexpected(sw.error());
  t->switch_ = *sw;
  if (auto r = t->net_.AddBridge(*sw, "br0"); !r) return std::unexpected(r.error());
  if (auto r = t->net_.AddAddress(*sw, "br0", std::string(kGateway) + "/24"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = t->net_.LinkUp(*sw, "br0"); !r) return std::unexpected(r.error());
  // Fills in the namespaces and, on the relayed path, relay_, both of which Seed needs; it
  // therefore runs before the seeding.
  auto made = t->options_.path == Path::kDirect ? t->MakeDirect() : t->MakeRelayed();
  if (!made) return std::unexpected(made.error());
  for (int i = 0; i < t->agents(); ++i) {
    // Agent 2, for example, gets the directory "c" and the tunnel address 10.99.0.3.
    t->agents_[i].root = t->dirs_.Join(std::string(1, static_cast<char>('a' + i)));
    t->agents_[i].tunnel_ip = fmt::format("10.99.0.{}", 1 + i);
    PrivateDirs(t->agents_[i].root);
  }
  if (auto seeded = t->Seed(); !seeded) return std::unexpected(seeded.error());
  return t;
}

// Agents are ended one after another, then the relay; each reset blocks in Child::Terminate until
// that process is gone.
TunnelTopology::~TunnelTopology() {
  // The processes end before their namespaces and directories go.
  for (auto& agent : agents_) agent.process.reset();
  relay_.reset();
}

base::Result<void> TunnelTopology::MakeDirect() {
  for (int i = 0; i < agents(); ++i) {
    auto ns = net_.AddNamespace("agent-" + std::string(1, static_cast<char>('a' + i)));
    if (!ns) return std::unexpected(ns.error());
    const std::string port = fmt::format("port{}", i);
    agents_[i].ns = *ns;
    agents_[i].carrier = fmt::format("10.200.0.{}", 11 + i);
    // The veth pair comes first because the other steps name its ends. The address and the link
    // must be up before the default route below, as the kernel refuses a gateway it cannot reach.
    // Agent 0 gets port0 and 10.200.0.11.
    if (auto r = FirstError({net_.AddVeth(*ns, "eth0", switch_, port),
                             net_.SetMaster(switch_, port, "br0"), net_.LinkUp(switch_, port),
                             net_.AddAddress(*ns, "eth0", agents_[i].carrier + "/24"),
                             net_.LinkUp(*ns, "eth0")});
        !r) {
      return r;
    }
    // Without a default route the forwarding loop skips every tick and the watchdog sees no WAN.
    if (auto r = Check(net_.Exec(*ns, {"ip", "route", "add", "default", "via", kGateway})); !r) {
      return r;
    }
  }
  return {};
}

std::string TunnelTopology::NatOuterAddress(int i) const {
  return fmt::format("10.200.0.{}", 21 + i);
}

base::Result<void> TunnelTopology::MakeRelayed() {
  auto relay_ns = net_.AddNamespace("relay");
  if (!relay_ns) return std::unexpected(relay_ns.error());
  if (auto r = FirstError(
          {net_.AddVeth(*relay_ns, "eth0", switch_, "port-relay"),
           net_.SetMaster(switch_, "port-relay", "br0"), net_.LinkUp(switch_, "port-relay"),
           net_.AddAddress(*relay_ns, "eth0", "10.200.0.5/24"), net_.LinkUp(*relay_ns, "eth0")});
      !r) {
    return r;
  }
  for (int i = 0; i < 2; ++i) {
    auto nat = net_.AddNamespace(i == 0 ? "nat-a" : "nat-b");
    if (!nat) return std::unexpected(nat.error());
    nats_[i] = *nat;
    auto ns = net_.AddNamespace(i == 0 ? "agent-a" : "agent-b");
    if (!ns) return std::unexpected(ns.error());
    agents_[i].ns = *ns;
    agents_[i].carrier = fmt::format("10.201.{}.2", 1 + i);
    const std::string inner = fmt::format("10.201.{}.1", 1 + i);
    const std::string port = fmt::format("port{}", i);
    if (auto r = FirstError(
            {net_.AddVeth(*nat, "eth0", switch_, port), net_.SetMaster(switch_, port, "br0"),
             net_.LinkUp(switch_, port), net_.AddAddress(*nat, "eth0", NatOuterAddress(i) + "/24"),
             net_.LinkUp(*nat, "eth0"), net_.AddVeth(*nat, "lan0", *ns, "eth0"),
             net_.AddAddress(*nat, "lan0", inner + "/24"), net_.LinkUp(*nat, "lan0"),
             net_.AddAddress(*ns, "eth0", agents_[i].carrier + "/24"), net_.LinkUp(*ns, "eth0")});
        !r) {
      return r;
    }
    // Run in this order: the chain must exist before FORWARD can jump to it. While the chain is
    // empty, packets return from it to FORWARD and pass.
    std::vector<std::vector<std::string>> nat_setup = {
        {"ip", "route", "add", "default", "via", kGateway},
        {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
        {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "eth0", "-j", "MASQUERADE"},
        {"iptables", "-N", kDirectChain},
        {"iptables", "-A", "FORWARD", "-j", kDirectChain},
    };
    // What nobody inside asked for never reaches the NAT's own stack.
    std::vector<std::string> unsolicited = {"iptables",  "-A",        "INPUT", "-i",
                                            "eth0",      "-p",        "udp",   "-m",
                                            "conntrack", "--ctstate", "NEW",   "-j"};
    // The rule so far ends in "-j", so each branch has to add a target.
    if (options_.nat_inbound == NatInbound::kDrop) {
      unsolicited.push_back("DROP");
    } else {
      unsolicited.insert(unsolicited.end(), {"REJECT", "--reject-with", "icmp-port-unreachable"});
    }
    nat_setup.push_back(std::move(unsolicited));
    for (const auto& argv : nat_setup) {
      if (auto r = Check(net_.Exec(*nat, argv)); !r) return r;
    }
    if (auto r = Check(net_.Exec(*ns, {"ip", "route", "add", "default", "via", inner})); !r) {
      return r;
    }
  }
  // Comes after the loop because it needs the chain in both NATs, and before any agent runs, so
  // that no direct packet gets through early.
  if (auto r = DropDirectUdp(options_.drop_direct_udp); !r) return r;
  auto relay = Relay::Start(*relay_ns, kRelayListen, options_.relay_flags, dirs_.Join("relay.log"));
  if (!relay) return std::unexpected(relay.error());
  relay_ = std::move(*relay);
  return {};
}

// Flushing first makes repeated calls harmless, and with `drop` false the empty chain is the whole
// result. An empty nats_[0] marks the direct path.
base::Result<void> TunnelTopology::DropDirectUdp(bool drop) {
  if (nats_[0].empty()) return std::unexpected(base::Error("no NAT namespaces on the direct path"));
  for (int i = 0; i < 2; ++i) {
    std::vector<std::vector<std::string>> argvs = {{"iptables", "-F", kDirectChain}};
    if (drop) {
      const std::string other = NatOuterAddress(1 - i);
      argvs.push_back({"iptables", "-A", kDirectChain, "-p", "udp", "-d", other, "-j", "DROP"});
      argvs.push_back({"iptables", "-A", kDirectChain, "-p", "udp", "-s", other, "-j", "DROP"});
    }
    for (const auto& argv : argvs) {
      if (auto r = Check(net_.Exec(nats_[i], argv)); !r) return r;
    }
  }
  return {};
}

base::Result<void> TunnelTopology::Seed() {
  for (int i = 0; i < agents(); ++i) {
    std::vector<std::string> seed = {"seed", agents_[i].tunnel_ip + "/24", options_.tunnel_mode};
    // relay_ is set only by MakeRelayed, so its presence stands for the relayed path.
    if (relay_) {
      seed.push_back("--relay=" + relay_->address);
      seed.push_back(fmt::format("--relay-rate={}", options_.relay_rate_mbps));
      seed.push_back("--no-mdns");
    }
    auto out = base::testing::RunCommand(agents_[i].Command(seed));
    if (!out) return std::unexpected(out.error());
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
      // The peer ID is picked out by its prefix from whatever else the command prints; if several
      // lines match, the last wins.
      if (line.starts_with("12D3")) agents_[i].id = line;
    }
    if (agents_[i].id.empty()) return std::unexpected(base::Errorf("seed said {:?}", *out));
  }
  // A second pass, because an agent can be told of a peer only once that peer's own seeding has
  // printed its ID. Three agents take six commands.
  for (int i = 0; i < agents(); ++i) {
    for (int j = 0; j < agents(); ++j) {
      if (j == i) continue;
      const Agent& other = agents_[j];
      auto out = base::testing::RunCommand(agents_[i].Command({"peer", other.id, other.tunnel_ip}));
      if (!out) return std::unexpected(out.error());
    }
  }
  return {};
}

// Returns once the processes are spawned, not once they are ready; the waiting methods cover the
// rest. The redirection empties agent.log, so read the drop counters of an earlier run before
// starting again. After a failure, agents already started run on until the topology is dropped.
base::Result<void> TunnelTopology::StartAgents() {
  for (auto& agent : agents_) {
    auto process = Child::Start(agent.Command({"run"}), agent.root + "/agent.log");
    if (!process) return std::unexpected(process.error());
    agent.process = std::move(*process);
  }
  return {};
}

base::Result<nlohmann::json> TunnelTopology::WaitForLinkTo(int i, int j, const std::string& status,
                                                           const std::string& endpoint_prefix,
                                                           base::Duration watchdog) {
  nlohmann::json last;
  nlohmann::json record;
  const bool linked = base::testing::Eventually(
      [&] {
        // When the event cannot be sent, the reply is an "error" object without a record, so an
        // agent still starting up just means another poll.
        last = agents_[i].Send("DP-GetStatus");
        const auto* found = FindRecord(last, agents_[j].id);
        if (!found || found->value("status", "") != status ||
            !found->value("endpoint", "").starts_with(endpoint_prefix)) {
          return false;
        }
        // Copied, since `found` points into `last`. An empty endpoint_prefix accepts any endpoint.
        record = *found;
        return true;
      },
      watchdog);
  if (!linked) {
    return std::unexpected(base::Errorf("no {:?} link; last status: {}\nagent log:\n{}", status,
                                        last.dump(),
                                        agents_[i].process ? agents_[i].process->Log() : ""));
  }
  return record;
}

base::Result<std::string> TunnelTopology::FirstWebSocketReport(int i) {
  if (!agents_[i].process) return std::unexpected(base::Error("agent not started"));
  const std::string ready = "ready status-port=";
  auto line = agents_[i].process->WaitForLog(ready, base::seconds(10));
  if (!line) return std::unexpected(line.error());
  // stoi stops at the first character that is not a digit, so the rest of the log after the port
  // does no harm.
  const int port = std::stoi(line->substr(ready.size()));
  // The callback hands its outcome back through this variable, while `ran` tells only whether the
  // callback could be run in the namespace.
  base::Result<std::string> report = std::unexpected(base::Error("not read"));
  auto ran = net_.Run(agents_[i].ns, [&] {
    // Made inside the callback because a socket belongs to the network namespace it is created in.
    zerla::p2p::testing::WsClient client;
    boost::system::error_code ec;
    client.ws.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    if (!ec) client.ws.handshake("127.0.0.1", std::string(zerla::dataPlane::kStatusRoute), ec);
    if (ec) {
      report = std::unexpected(base::Errorf("status WebSocket: {}", ec.message()));
      return;
    }
    auto text = client.Read();
    report = text ? base::Result<std::string>(*text)
                  : std::unexpected(base::Error("no report from the status WebSocket"));
  });
  if (!ran) return std::unexpected(ran.error());
  return report;
}

base::Result<void> TunnelTopology::WaitForPingTo(int i, int j, base::Duration watchdog) {
  const std::string& to = agents_[j].tunnel_ip;
  const bool answered = base::testing::Eventually(
      [&] {
        // One request with one second to answer; a lost one leads to the next poll.
        return agents_[i].In({"ping", "-c", "1", "-W", "1", to}).has_value();
      },
      watchdog);
  if (!answered) return std::unexpected(base::Errorf("no answer from {}", to));
  return {};
}

base::Result<HostState> TunnelTopology::ReadHostState(int i) const {
  const Agent& agent = agents_[i];
  HostState state;
  // A failing command is read as "no such device", whereas the listings below turn a failure into
  // an error.
  state.tun = agent.In({"ip", "link", "show", "dp-tun0"}).has_value();
  auto rules = agent.In({"ip", "rule"});
  if (!rules) return std::unexpected(rules.error());
  const std::string lines = "\n" + *rules;  // every rule after a newline, the first too
  // The newline keeps priority 130 from passing for 30.
  state.rule30 = lines.find("\n30:") != std::string::npos;
  state.rule31 = lines.find("\n31:") != std::string::npos;
  state.table10000 = lines.find("lookup 10000") != std::string::npos;
  for (auto [table, routes] :
       {std::pair{"10000", &state.table10000_routes}, std::pair{"main", &state.main_routes}}) {
    auto listed = agent.In({"ip", "-4", "route", "show", "table", table});
    if (!listed) return std::unexpected(listed.error());
    *routes = *listed;
  }
  for (const char* table : {"filter", "nat", "mangle"}) {
    auto chains = agent.In({"iptables", "-t", table, "-S"});
    if (!chains) return std::unexpected(chains.error());
    std::istringstream in(*chains);
    for (std::string line; std::getline(in, line);) {
      // A chain X is listed as "-N X"; dropping three characters and adding the table gives, for
      // example, "filter:X".
      if (line.starts_with("-N ZERLAAGENT-DP-"))
        state.chains.push_back(table + (":" + line.substr(3)));
    }
  }
  for (const char* family : {"-4", "-6"}) {
    auto routes = agent.In({"ip", family, "route", "show", "table", "all"});
    if (!routes) return std::unexpected(routes.error());
    if (routes->find("blackhole") != std::string::npos) state.blackhole = true;
  }
  // Read straight from the private directory, without entering the namespace.
  state.resolv_conf = ReadFile(agent.root + "/etc/resolv.conf");
  return state;
}

}  // namespace e2e
