#pragma once

// Test agents (two, or more on the direct path), each in a network and a mount namespace of its
// own, in one of two topologies, for the tunnel tests and benchmarks:
//   direct   the agents on one bridge (10.200.0.0/24, the gateway 10.200.0.1), found by mDNS;
//   relayed  each agent behind a masquerading NAT namespace that drops unsolicited inbound UDP,
//            as a home router does (its IPv4 default route via that NAT), the relay program in a
//            third namespace on the bridge, mDNS off, and the self-owned relay list set to that
//            relay. Direct UDP between the NAT namespaces is dropped unless asked otherwise, so
//            that the agents meet only through the relay.
// Every address is in a private range, so no node believes itself public. The namespaces and
// the private directories go when the topology is dropped; the processes are ended first.
// Needs root. Not thread-safe: use one topology from one thread.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/testing/netns.h"
#include "base/testing/temp_dir.h"
#include "base/time.h"

namespace e2e {

// A child process, its stdout and stderr in a log file. Ends it with SIGTERM (and SIGKILL after
// a watchdog) when dropped.
class Child {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Child>> Start(
      const std::vector<std::string>& argv, std::string log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGTERM, then waits for the exit: "" when it ended by itself with status 0, else how it
  // ended.
  std::string Terminate();
  // The program's own PID (the argv is exec'ed, so `ip netns exec` leaves no process between),
  // or -1 once it has ended.
  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] std::string Log() const;
  // Waits until the log holds `text`; returns the log from there to its end.
  [[nodiscard]] base::Result<std::string> WaitForLog(const std::string& text,
                                                     base::Duration watchdog);

 private:
  explicit Child(std::string log) : log_(std::move(log)) {}
  bool Reaped();

  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The relay program (the relay test node: no limits, an hour's reservation) in a namespace.
struct Relay {
  std::string id;       // its peer ID
  std::string address;  // its multiaddress with the /p2p/ component
  std::unique_ptr<Child> process;

  // Starts it listening on `listen` (a QUIC multiaddress) inside `ns`, with `flags` (those of
  // the stream handlers registered with the program); returns once it prints its address.
  [[nodiscard]] static base::Result<Relay> Start(const std::string& ns, const std::string& listen,
                                                 const std::vector<std::string>& flags,
                                                 const std::string& log);
};

// One agent: its namespace, its private directories below `root` laid out as on the host, so
// that a file-system root there reaches its event socket.
struct Agent {
  std::string ns;
  std::string root;
  std::string id;         // its peer ID, once seeded
  std::string carrier;    // the address of its eth0
  std::string tunnel_ip;  // the address of its dp-tun0
  std::unique_ptr<Child> process;

  // The test agent's command line for `mode` and its arguments.
  [[nodiscard]] std::vector<std::string> Command(std::vector<std::string> mode) const;
  // One event over the agent's event socket; {"error": ...} when it could not be sent.
  [[nodiscard]] nlohmann::json Send(const std::string& event) const;
  // Runs `argv` inside the agent's namespace (see base::testing::RunCommand).
  [[nodiscard]] base::Result<std::string> In(std::vector<std::string> argv,
                                             base::Duration timeout = base::seconds(30)) const;
  // The drop counters the agent wrote to its log when it stopped, by reason name.
  [[nodiscard]] base::Result<std::map<std::string, uint64_t>> Drops() const;
};

// What the data plane puts on the host, as found in an agent's namespace and /etc.
struct HostState {
  bool tun = false;                 // dp-tun0 exists
  bool rule30 = false;              // ip rule priority 30
  bool rule31 = false;              // ip rule priority 31
  bool table10000 = false;          // a rule looks up table 10000
  std::string table10000_routes;    // `ip route show table 10000`
  std::string main_routes;          // `ip route show table main`
  std::vector<std::string> chains;  // the ZERLAAGENT-DP-* chains of filter, nat and mangle
  bool blackhole = false;           // a blackhole route in any table, IPv4 or IPv6
  std::string resolv_conf;          // the agent's private /etc/resolv.conf
};

enum class Path { kDirect, kRelayed };

// What a relayed topology's NATs do with UDP from outside that nobody inside asked for: drop it
// (a router's firewall) or reject it with ICMP port unreachable. Either way the packet never
// reaches the NAT's own stack, which would keep a connection record of it that takes the port
// the other agent's punch needs outside.
enum class NatInbound { kDrop, kReject };

struct TopologyOptions {
  Path path = Path::kDirect;
  // Agents; more than two on the direct path only. Each is every other's started neighbour.
  int agents = 2;
  std::string tunnel_mode = "high_throughput";
  // Relayed: drop UDP between the NAT namespaces (see TunnelTopology::DropDirectUdp).
  bool drop_direct_udp = true;
  // Relayed: the NATs' handling of unsolicited inbound UDP.
  NatInbound nat_inbound = NatInbound::kDrop;
  // Relayed: the rate of the self-owned relay list.
  int64_t relay_rate_mbps = 100;
  // Relayed: flags of the relay program.
  std::vector<std::string> relay_flags{};
};

// The resolv.conf every agent starts with.
inline constexpr const char* kResolver = "nameserver 192.0.2.53\n";

class TunnelTopology {
 public:
  // Makes the namespaces, starts the relay (relayed), lays out and seeds the agents: tunnel
  // addresses 10.99.0.1/24, 10.99.0.2/24 and so on, each every other's started neighbour.
  [[nodiscard]] static base::Result<std::unique_ptr<TunnelTopology>> Make(TopologyOptions options);
  ~TunnelTopology();
  TunnelTopology(const TunnelTopology&) = delete;
  TunnelTopology& operator=(const TunnelTopology&) = delete;

  // Starts the agents; their logs are agent.log below their roots.
  [[nodiscard]] base::Result<void> StartAgents();

  [[nodiscard]] Agent& agent(int i) { return agents_[i]; }
  [[nodiscard]] const Agent& agent(int i) const { return agents_[i]; }
  [[nodiscard]] int agents() const { return static_cast<int>(agents_.size()); }
  // Null on the direct path.
  [[nodiscard]] Relay* relay() { return relay_ ? &*relay_ : nullptr; }
  [[nodiscard]] const TopologyOptions& options() const { return options_; }
  [[nodiscard]] base::testing::NetnsFixture& net() { return net_; }
  // Relayed only: the NAT namespace in front of agent `i` and its outer address.
  [[nodiscard]] const std::string& nat(int i) const { return nats_[i]; }
  [[nodiscard]] std::string NatOuterAddress(int i) const;

  // Relayed only: drops (or lets through again) UDP between the two NAT namespaces' outer
  // addresses, in both directions; the relay stays reachable.
  [[nodiscard]] base::Result<void> DropDirectUdp(bool drop);

  // Waits until agent `i`'s "DP-GetStatus" shows its neighbour with `status` ("direct",
  // "relay"), and with an endpoint starting with `endpoint_prefix`; returns that record, or the
  // last reply and the agent's log in the error.
  [[nodiscard]] base::Result<nlohmann::json> WaitForLink(int i, const std::string& status,
                                                         const std::string& endpoint_prefix,
                                                         base::Duration watchdog) {
    return WaitForLinkTo(i, 1 - i, status, endpoint_prefix, watchdog);
  }
  // The same for agent `i`'s link to agent `j`.
  [[nodiscard]] base::Result<nlohmann::json> WaitForLinkTo(int i, int j, const std::string& status,
                                                           const std::string& endpoint_prefix,
                                                           base::Duration watchdog);
  // The first report agent `i`'s status WebSocket sends a new client, read from inside the
  // agent's namespace (its routes listen on that namespace's loopback only).
  [[nodiscard]] base::Result<std::string> FirstWebSocketReport(int i);
  // Pings from agent `i` to the other's tunnel address until one answer comes back.
  [[nodiscard]] base::Result<void> WaitForPing(int i, base::Duration watchdog) {
    return WaitForPingTo(i, 1 - i, watchdog);
  }
  [[nodiscard]] base::Result<void> WaitForPingTo(int i, int j, base::Duration watchdog);

  [[nodiscard]] base::Result<HostState> ReadHostState(int i) const;

 private:
  explicit TunnelTopology(TopologyOptions options) : options_(std::move(options)) {}
  [[nodiscard]] base::Result<void> MakeDirect();
  [[nodiscard]] base::Result<void> MakeRelayed();
  [[nodiscard]] base::Result<void> Seed();

  TopologyOptions options_;
  base::testing::NetnsFixture net_;
  base::testing::TempDir dirs_;
  std::string switch_;  // the namespace of the bridge
  std::string nats_[2];
  std::optional<Relay> relay_;
  std::vector<Agent> agents_;
};

// The neighbour's record anywhere in a status reply: keyed by its ID or holding it as "id".
[[nodiscard]] const nlohmann::json* FindRecord(const nlohmann::json& reply, const std::string& id);

[[nodiscard]] std::string ReadFile(const std::string& path);

// The host's receive-buffer sysctls the agent may raise, path and value.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ReadRmemSysctls();

}  // namespace e2e
