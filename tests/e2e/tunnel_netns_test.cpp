// Two test agents, each in a network and a mount namespace of its own, carry ping and TCP
// between their dp-tun0 devices over the direct path: both on one bridge, found by mDNS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs_root.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "base/testing/temp_dir.h"
#include "internal/dataPlane/dataPlane/status_routes.h"
#include "internal/dataPlane/p2p/testing/ws_loopback.h"
#include "internal/eventSender/send_event.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kResolver = "nameserver 192.0.2.53\n";

// What of /etc the agent and the tools it runs (ip, iptables through its alternatives link)
// need; the rest of the private /etc stays empty.
constexpr const char* kEtcCopied[] = {
    "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives", "hosts",    "nsswitch.conf",
    "passwd",      "group",      "protocols",    "services",     "iproute2", "hostname"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process of the test, its output in a log file shown when the test fails. Ends it
// with SIGTERM (and SIGKILL after a watchdog) when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, std::string log) : log_(std::move(log)) {
    std::string line = "exec";
    for (const auto& a : argv) line += " '" + a + "'";
    line += fmt::format(" >'{}' 2>&1", log_);
    auto child =
        base::testing::SpawnWithOutput({"sh", "-c", line}, base::testing::CapturedOutput::kStderr);
    EXPECT_TRUE(child.has_value()) << child.error().Message();
    if (child) pid_ = child->pid;
  }
  ~Child() { (void)Terminate(); }

  // SIGTERM, then waits for the exit: "" when it ended by itself with status 0, else how it
  // ended.
  std::string Terminate() {
    if (pid_ >= 0) {
      ::kill(pid_, SIGTERM);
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
  [[nodiscard]] std::string Log() const { return ReadFile(log_); }

 private:
  bool Reaped() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    pid_ = -1;
    return true;
  }

  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One agent: its namespace, its private directories below `root` laid out as on the host, so
// that a file-system root there reaches its event socket.
struct Agent {
  std::string ns;
  std::string root;
  std::string id;
  std::unique_ptr<Child> process;

  [[nodiscard]] std::vector<std::string> Command(std::vector<std::string> mode) const {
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
  [[nodiscard]] nlohmann::json Send(const std::string& event) const {
    base::ScopedFsRoot fs(root);
    auto result = zerla::eventSender::SendEvent({{"event", event}, {"data", nlohmann::json{}}});
    return result.error ? nlohmann::json{{"error", result.error->Message()}} : result.reply;
  }
};

// The neighbour's record anywhere in a status reply: keyed by its ID or holding it as "id".
const nlohmann::json* FindRecord(const nlohmann::json& reply, const std::string& id) {
  if (reply.is_object()) {
    if (reply.value("id", "") == id && reply.contains("endpoint")) return &reply;
    if (auto it = reply.find(id); it != reply.end() && it->is_object()) return &*it;
  }
  if (!reply.is_structured()) return nullptr;
  for (const auto& value : reply) {
    if (const auto* found = FindRecord(value, id)) return found;
  }
  return nullptr;
}

class TunnelNetnsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const char* tool : {"ping", "iperf3"}) {
      if (base::testing::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    auto sw = net_.AddNamespace("sw");
    ASSERT_TRUE(sw.has_value()) << sw.error().Message();
    ASSERT_TRUE(net_.AddBridge(*sw, "br0").has_value());
    ASSERT_TRUE(net_.AddAddress(*sw, "br0", "10.200.0.1/24").has_value());
    ASSERT_TRUE(net_.LinkUp(*sw, "br0").has_value());
    for (int i = 0; i < 2; ++i) {
      auto ns = net_.AddNamespace(i == 0 ? "agent-a" : "agent-b");
      ASSERT_TRUE(ns.has_value()) << ns.error().Message();
      const std::string port = fmt::format("port{}", i);
      ASSERT_TRUE(net_.AddVeth(*ns, "eth0", *sw, port).has_value());
      ASSERT_TRUE(net_.SetMaster(*sw, port, "br0").has_value());
      ASSERT_TRUE(net_.LinkUp(*sw, port).has_value());
      ASSERT_TRUE(net_.AddAddress(*ns, "eth0", fmt::format("10.200.0.{}/24", 11 + i)).has_value());
      ASSERT_TRUE(net_.LinkUp(*ns, "eth0").has_value());
      // Without a default route the forwarding loop skips every tick and the watchdog sees no WAN.
      auto route = net_.Exec(*ns, {"ip", "route", "add", "default", "via", "10.200.0.1"});
      ASSERT_TRUE(route.has_value()) << route.error().Message();
      agents_[i].ns = *ns;
      agents_[i].root = dirs_.Join(i == 0 ? "a" : "b");
      PrivateDirs(agents_[i].root);
    }
    Seed();
  }

  static void PrivateDirs(const std::string& root) {
    namespace fs = std::filesystem;
    for (const char* dir : {"/etc/zerla-agent", "/tmp/run/zerla-agent", "/tmp/.dp"}) {
      fs::create_directories(root + dir);
    }
    for (const char* name : kEtcCopied) {
      const fs::path from = fs::path("/etc") / name;
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(from, ec))) continue;
      fs::copy(from, root + "/etc/" + name,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    std::ofstream(root + "/etc/resolv.conf") << kResolver;
  }

  void Seed() {
    for (int i = 0; i < 2; ++i) {
      auto out = base::testing::RunCommand(
          agents_[i].Command({"seed", fmt::format("10.99.0.{}/24", 1 + i), GetParam()}));
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      std::istringstream lines(*out);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("12D3")) agents_[i].id = line;
      }
      ASSERT_FALSE(agents_[i].id.empty()) << *out;
    }
    for (int i = 0; i < 2; ++i) {
      const Agent& other = agents_[1 - i];
      auto out = base::testing::RunCommand(
          agents_[i].Command({"peer", other.id, fmt::format("10.99.0.{}", 2 - i)}));
      ASSERT_TRUE(out.has_value()) << out.error().Message();
    }
  }

  void StartAgents() {
    for (auto& agent : agents_) {
      agent.process = std::make_unique<Child>(agent.Command({"run"}), agent.root + "/agent.log");
    }
  }

  // Waits until agent `i` reports its neighbour on the direct path.
  void ExpectDirectLink(int i, const std::string& endpoint_prefix) {
    nlohmann::json last;
    const bool direct = base::testing::Eventually(
        [&] {
          last = agents_[i].Send("DP-GetStatus");
          const auto* record = FindRecord(last, agents_[1 - i].id);
          return record && record->value("status", "") == "direct" &&
                 record->value("protocol", "") == "QUIC" &&
                 record->value("endpoint", "").starts_with(endpoint_prefix);
        },
        base::seconds(30));
    EXPECT_TRUE(direct) << "last status: " << last.dump() << "\nagent log:\n"
                        << agents_[i].process->Log();
  }

  // The first report the status WebSocket of agent `i` sends a new client, read from inside
  // the agent's namespace: its routes listen on that namespace's loopback only.
  std::string FirstWebSocketReport(int i) {
    const std::string ready = "ready status-port=";
    std::string log;
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return (log = agents_[i].process->Log()).find(ready) != std::string::npos; }));
    const size_t at = log.find(ready);
    if (at == std::string::npos) return "";
    const int port = std::stoi(log.substr(at + ready.size()));
    std::string report;
    auto ran = net_.Run(agents_[i].ns, [&] {
      zerla::p2p::testing::WsClient client;
      boost::system::error_code ec;
      client.ws.next_layer().connect(
          {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
      if (!ec) client.ws.handshake("127.0.0.1", std::string(zerla::dataPlane::kStatusRoute), ec);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) return;
      report = client.Read().value_or("");
    });
    EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    return report;
  }

  [[nodiscard]] base::Result<std::string> In(int i, std::vector<std::string> argv,
                                             base::Duration timeout = base::seconds(30)) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", agents_[i].ns});
    return base::testing::RunCommand(argv, timeout);
  }

  // What the plane leaves of itself in agent `i`'s namespace.
  void ExpectNoHostState(int i) {
    SCOPED_TRACE(agents_[i].ns);
    EXPECT_FALSE(In(i, {"ip", "link", "show", "dp-tun0"}).has_value()) << "dp-tun0 remains";
    auto rules = In(i, {"ip", "rule"});
    ASSERT_TRUE(rules.has_value());
    const std::string lines = "\n" + *rules;  // every rule after a newline, the first too
    EXPECT_THAT(lines, Not(HasSubstr("\n30:")));
    EXPECT_THAT(lines, Not(HasSubstr("\n31:")));
    for (const char* table : {"filter", "nat", "mangle"}) {
      auto chains = In(i, {"iptables", "-t", table, "-S"});
      ASSERT_TRUE(chains.has_value());
      EXPECT_THAT(*chains, Not(HasSubstr("ZERLAAGENT-DP-"))) << table;
    }
    for (const char* family : {"-4", "-6"}) {
      auto routes = In(i, {"ip", family, "route", "show", "table", "all"});
      ASSERT_TRUE(routes.has_value());
      EXPECT_THAT(*routes, Not(HasSubstr("blackhole"))) << family;
    }
    EXPECT_EQ(ReadFile(agents_[i].root + "/etc/resolv.conf"), kResolver);
  }

  base::testing::NetnsFixture net_;
  base::testing::TempDir dirs_;
  Agent agents_[2];
};

TEST_P(TunnelNetnsTest, DirectPathCarriesPingAndTcpThenLeavesNothing) {
  StartAgents();
  ExpectDirectLink(0, "10.200.0.12:");
  ExpectDirectLink(1, "10.200.0.11:");
  if (HasFailure()) return;
  {
    const std::string text = FirstWebSocketReport(0);
    const auto report = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto* record = FindRecord(report, agents_[1].id);
    ASSERT_NE(record, nullptr) << text;
    EXPECT_EQ(record->value("status", ""), "direct");
    EXPECT_EQ(record->value("protocol", ""), "QUIC");
    EXPECT_THAT(record->value("endpoint", ""), StartsWith("10.200.0.12:"));
  }
  // The host state of the TUN device and policy routing while the plane runs.
  auto rules = In(0, {"ip", "rule"});
  ASSERT_TRUE(rules.has_value());
  EXPECT_THAT(*rules, HasSubstr("lookup 10000"));
  EXPECT_THAT("\n" + *rules, HasSubstr("\n30:"));
  EXPECT_THAT("\n" + *rules, HasSubstr("\n31:"));
  auto mangle = In(0, {"iptables", "-t", "mangle", "-S"});
  ASSERT_TRUE(mangle.has_value());
  EXPECT_THAT(*mangle, HasSubstr("ZERLAAGENT-DP-"));

  // The link may read "direct" a moment before the neighbour's route is in place.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        return In(0, {"ping", "-c", "1", "-W", "1", "10.99.0.2"}).has_value();
      },
      base::seconds(10)))
      << agents_[0].process->Log();
  auto ping = In(0, {"ping", "-c", "50", "-i", "0.05", "10.99.0.2"});
  ASSERT_TRUE(ping.has_value()) << ping.error().Message();
  EXPECT_THAT(*ping, HasSubstr("50 packets transmitted, 50 received"));

  {
    Child server({"ip", "netns", "exec", agents_[1].ns, "iperf3", "-s", "-B", "10.99.0.2"},
                 agents_[1].root + "/iperf3.log");
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          auto listening = In(1, {"ss", "-ltn"});
          return listening && listening->find("10.99.0.2:5201") != std::string::npos;
        },
        base::seconds(10)));
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(reverse ? "from the server" : "to the server");
      std::vector<std::string> argv = {"iperf3", "-c", "10.99.0.2", "-t", "10"};
      if (reverse) argv.push_back("-R");
      auto run = In(0, argv, base::seconds(60));
      ASSERT_TRUE(run.has_value()) << run.error().Message();
      EXPECT_THAT(*run, HasSubstr("receiver"));
    }
  }

  // One agent is stopped through the event socket first, the other by SIGTERM alone.
  const nlohmann::json down = agents_[0].Send("DP-Down");
  EXPECT_EQ(down.value("error", "missing"), "") << down.dump();
  ExpectNoHostState(0);
  EXPECT_EQ(agents_[1].process->Terminate(), "") << agents_[1].process->Log();
  ExpectNoHostState(1);
  EXPECT_EQ(agents_[0].process->Terminate(), "") << agents_[0].process->Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelNetnsTest,
                         ::testing::Values("high_throughput", "low_latency"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
