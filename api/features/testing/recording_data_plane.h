#pragma once

// The data plane of the management API's tests: it records every call with its arguments and
// answers as a fresh store and a fresh daemon would (MTU 1280, "high_throughput", SNAT off,
// only disable_dht on, no self-owned relays at 1024 Mbit/s, access list "black_list", the plane
// off and without a node), unless a test scripts an answer or a failure. The few rules the
// handlers' callers rely on hold as in the real plane: "enable" and "disable" turn it on and
// off, SetNode is refused while it is off, SetACLMode takes only the two modes, and the
// agent-to-agent members fail with their "node is nil, …" until a first enable.
// Threading: thread-safe; a scripted delay holds only the calling thread.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/features/data_plane_operations.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/time.h"

namespace zerla::features::testing {

// One call: the member and its arguments by parameter name (null for none).
struct Call {
  std::string member;
  nlohmann::json args;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& call, std::ostream* os);

class RecordingDataPlane final : public DataPlaneOperations {
 public:
  // `clock` times the scripted delay; it outlives the fake.
  explicit RecordingDataPlane(base::Clock& clock = base::RealClock());

  // `member` answers `value` from its next call on: the value of its Result or Outcome, or its
  // plain result (a text literal is taken as std::string, an integer as int64_t). A member
  // without an answer (a change) or with another type fails the test.
  template <typename T>
  void Answer(std::string_view member, T value) {
    using Stored = std::conditional_t<
        std::is_convertible_v<T, const char*>, std::string,
        std::conditional_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int64_t, T>>;
    Script(member, std::any(Stored(std::move(value))));
  }
  // `member` fails with `text` from its `from_call`-th call on, counting its calls from the
  // fake's first. A member that cannot fail fails the test.
  void Fail(std::string_view member, std::string text, int from_call = 1);
  // Every later call waits `delay` on the clock before it answers.
  void Delay(base::Duration delay);

  [[nodiscard]] std::vector<Call> Calls() const;
  [[nodiscard]] std::vector<Call> CallsOf(std::string_view member) const;

  base::Result<void> SetStatus(std::string_view action, bool boot) override;
  dataPlane::StatusOutput GetStatus() override;

  base::Result<dataPlane::GetNodeOutput> GetNode() override;
  base::Result<void> SetNode(const dataPlane::SetNodeInput& input) override;
  cfg::RelayAddrs GetSelfOwnRelayAddrs() override;
  base::Result<void> SetSelfOwnRelayAddrs(const std::vector<std::string>& multi_addrs,
                                          int64_t rate_limit_mbps) override;
  base::Result<dataPlane::RouteSubnetToExitOutput> GetRouteSubnetToExit() override;
  base::Result<void> SetRouteSubnetToExit(const std::vector<std::string>& subnets) override;

  base::Result<void> AddNeighbor(const std::vector<cfg::Node>& nodes) override;
  base::Result<void> EditNeighbor(const std::string& peer_id, const cfg::Node& node) override;
  base::Result<void> DeleteNeighbor(const std::string& peer_id) override;
  base::Result<void> Start(const dataPlane::Link& link) override;
  base::Result<void> Stop(const dataPlane::Link& link) override;
  base::Result<void> Restart(const dataPlane::Link& link) override;
  dataPlane::EndDeviceList GetEndDeviceList() override;

  int64_t GetMTU() override;
  base::Result<void> UpdateMTU(int64_t mtu) override;
  std::string GetTunnelMode() override;
  base::Result<void> UpdateTunnelMode(std::string_view mode) override;
  bool GetSNAT() override;
  base::Result<void> UpdateSNAT(bool enable) override;
  std::vector<std::string> GetSubnetList() override;

  std::string GetACLMode() override;
  base::Result<void> SetACLMode(std::string_view mode) override;
  base::Result<acl::ACLRulesOutput> ACLList(std::string_view mode) override;
  base::Result<void> ACLAdd(std::string_view mode, std::span<const acl::ACLRule> rules) override;
  base::Result<void> ACLDelete(std::string_view mode, std::span<const std::string> macs) override;

  base::Result<portforwarding::PortForwardingRuleListOutput> PortForwardingList() override;
  base::Result<void> PortForwardingAdd(
      const portforwarding::PortForwardingRuleAddInput& rule) override;
  base::Result<void> PortForwardingDelete(std::string_view name) override;

  base::Result<std::vector<service::Service>> ServiceList() override;
  base::Result<void> ServiceEdit(const std::string& name, const std::string& type,
                                 const std::string& port, const std::string& protocol) override;

  agentToAgent::Outcome<agentToAgent::ExitNodeModeOutput> GetExitNodeConfig(
      const std::string& target) override;
  agentToAgent::Outcome<bool> SetExitNodeConfig(const std::string& target, bool enable) override;
  agentToAgent::Outcome<agentToAgent::LANSubnetSharingOutput> GetLANSubnetSharingConfig(
      const std::string& target) override;
  agentToAgent::Outcome<bool> SetLANSubnetSharingConfig(
      const std::string& target, bool enable,
      const std::vector<agentToAgent::LANSubnet>& list) override;
  agentToAgent::Outcome<agentToAgent::RouteToExitOutput> GetRouteToExitConfig(
      const std::string& target) override;
  agentToAgent::Outcome<bool> SetRouteToExitConfig(
      const std::string& target, const agentToAgent::RouteToExitInput& input) override;
  agentToAgent::Outcome<bool> RenameConfig(const std::string& target,
                                           const std::string& device_name) override;
  std::pair<std::vector<agentToAgent::ExitNode>, bool> GetExitNodeList() override;

  auth::LoginResult PortalLogin(const auth::PortalLoginInput& input,
                                std::string_view client_ip) override;
  bool LiveAuth() override;
  void SetLiveSNAT(bool enable) override;

 private:
  // What one call is to answer: the scripted value, if any, and the scripted failure, if due.
  struct Turn {
    std::any answer;
    std::optional<std::string> failure;
    bool running = false;  // the plane as the call found it
    bool has_node = false;
  };
  struct MemberScript {
    std::any answer;
    std::optional<std::string> failure;
    int fail_from = 0;
    int calls = 0;
  };

  void Script(std::string_view member, std::any answer);
  // Records the call, then waits the delay.
  Turn Record(std::string_view member, nlohmann::json args);
  template <typename T>
  T Value(std::string_view member, const Turn& turn, T fallback);
  template <typename T>
  base::Result<T> Result(std::string_view member, const Turn& turn, T fallback);
  base::Result<void> Done(const Turn& turn);
  template <typename T>
  agentToAgent::Outcome<T> Outcome(std::string_view member, const Turn& turn, T fallback);
  template <typename T, typename Nodeless>
  agentToAgent::Outcome<T> Exchange(std::string_view member, nlohmann::json args, T fallback,
                                    Nodeless nodeless);

  base::Clock& clock_;
  mutable base::Mutex mu_;
  std::vector<Call> calls_;                              // under mu_
  std::map<std::string, MemberScript, std::less<>> by_;  // under mu_
  base::Duration delay_{};                               // under mu_
  bool running_ = false;                                 // under mu_
  bool has_node_ = false;                                // under mu_
};

}  // namespace zerla::features::testing
