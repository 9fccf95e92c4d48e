/*
 * Stands in for the data plane in tests: it records each call and answers from a script or from
 * defaults that match a fresh store. Members pass through Record, which logs the call, waits out
 * any delay and returns a Turn, a snapshot of script and state; a helper then turns the Turn into
 * the member's return type. A scripted failure wins over a scripted answer, and that over the
 * default. Only SetStatus changes state that later calls see, so other setters do not alter what
 * getters answer. One mutex guards log, scripts and state.
 */
#include "api/features/testing/recording_data_plane.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/features/nodeless_exchange.h"
#include "base/select.h"

namespace zerla::features::testing {

namespace {

using nlohmann::json;

// Tells Script and Fail which scripts make sense for a member. GetMTU has {false, true}: it can be
// given an answer but no failure. SetNode has {true, false}, the reverse. SetLiveSNAT has neither,
// so both kinds of script are rejected for it.
struct MemberKind {
  bool can_fail;
  bool answers;
};

// Every member by name: whether its result carries an error, and whether it has a value to script.
const std::map<std::string, MemberKind, std::less<>>& Members() {
  // Built once on first use and never deleted, so it stays usable while other static objects are
  // destroyed. A member added to the interface needs a row here, or scripting it fails the test as
  // an unknown name.
  static const auto* members = new std::map<std::string, MemberKind, std::less<>>{
      {"SetStatus", {true, false}},
      {"GetStatus", {false, true}},
      {"GetNode", {true, true}},
      {"SetNode", {true, false}},
      {"GetSelfOwnRelayAddrs", {false, true}},
      {"SetSelfOwnRelayAddrs", {true, false}},
      {"GetRouteSubnetToExit", {true, true}},
      {"SetRouteSubnetToExit", {true, false}},
      {"AddNeighbor", {true, false}},
      {"EditNeighbor", {true, false}},
      {"DeleteNeighbor", {true, false}},
      {"Start", {true, false}},
      {"Stop", {true, false}},
      {"Restart", {true, false}},
      {"GetEndDeviceList", {true, true}},
      {"GetMTU", {false, true}},
      {"UpdateMTU", {true, false}},
      {"GetTunnelMode", {false, true}},
      {"UpdateTunnelMode", {true, false}},
      {"GetSNAT", {false, true}},
      {"UpdateSNAT", {true, false}},
      {"GetSubnetList", {false, true}},
      {"GetACLMode", {false, true}},
      {"SetACLMode", {true, false}},
      {"ACLList", {true, true}},
      {"ACLAdd", {true, false}},
      {"ACLDelete", {true, false}},
      {"PortForwardingList", {true, true}},
      {"PortForwardingAdd", {true, false}},
      {"PortForwardingDelete", {true, false}},
      {"ServiceList", {true, true}},
      {"ServiceEdit", {true, false}},
      {"GetExitNodeConfig", {true, true}},
      {"SetExitNodeConfig", {true, true}},
      {"GetLANSubnetSharingConfig", {true, true}},
      {"SetLANSubnetSharingConfig", {true, true}},
      {"GetRouteToExitConfig", {true, true}},
      {"SetRouteToExitConfig", {true, true}},
      {"RenameConfig", {true, true}},
      {"GetExitNodeList", {false, true}},
      {"PortalLogin", {true, true}},
      {"LiveAuth", {false, true}},
      {"SetLiveSNAT", {false, false}},
  };
  return *members;
}

// The member's kind, or a test failure for a name the interface does not have.
std::optional<MemberKind> KindOf(std::string_view member) {
  auto it = Members().find(member);
  if (it != Members().end()) return it->second;
  ADD_FAILURE() << "RecordingDataPlane has no member " << member;
  return std::nullopt;
}

// Reduces a link to its ID and the IDs of its neighbours, in their order. Starting from
// json::array() makes a link without neighbours record as [] and not as null, which matters when a
// test compares arguments.
json LinkArgs(const dataPlane::Link& link) {
  json neighbours = json::array();
  for (const dataPlane::LinkNeighbor& n : link.Neighbor) neighbours.push_back(n.Id);
  return {{"id", link.Id}, {"neighbor", neighbours}};
}

}  // namespace

// GoogleTest finds this function by argument lookup and uses it to show a Call in failure
// messages.
void PrintTo(const Call& call, std::ostream* os) { *os << call.member << " " << call.args.dump(); }

// The clock is used by later calls and not copied, so it must outlive the fake; a manual clock
// lets a test decide when a delay ends.
RecordingDataPlane::RecordingDataPlane(base::Clock& clock) : clock_(clock) {}

// Stores the answer without checking its type; Value does that when the member is called. A second
// script for the same member replaces the first. A rejected name or member leaves the scripts as
// they were.
void RecordingDataPlane::Script(std::string_view member, std::any answer) {
  auto kind = KindOf(member);
  if (!kind) return;
  if (!kind->answers) {
    ADD_FAILURE() << member << " has no answer to script";
    return;
  }
  std::lock_guard lock(mu_);
  by_[std::string(member)].answer = std::move(answer);
}

// `from_call` counts the member's calls since the fake was made, not since this line: with 2 after
// three earlier calls, the next call is number four and fails at once. The failure then holds for
// all later calls. Scripting again replaces text and threshold but keeps the count and any
// scripted answer.
void RecordingDataPlane::Fail(std::string_view member, std::string text, int from_call) {
  auto kind = KindOf(member);
  if (!kind) return;
  if (!kind->can_fail) {
    ADD_FAILURE() << member << " cannot fail";
    return;
  }
  std::lock_guard lock(mu_);
  MemberScript& script = by_[std::string(member)];
  script.failure = std::move(text);
  script.fail_from = from_call;
}

// Applies to every member, and to calls that start afterwards; a call already waiting has taken
// its own copy of the old delay.
void RecordingDataPlane::Delay(base::Duration delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<Call> RecordingDataPlane::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> RecordingDataPlane::CallsOf(std::string_view member) const {
  std::vector<Call> out;
  // Calls() returns a copy, so moving elements out of it leaves the record intact. It also takes
  // the lock, and locking here as well would deadlock on the same mutex.
  for (Call& call : Calls()) {
    if (call.member == member) out.push_back(std::move(call));
  }
  return out;
}

// The first step of every member. All shared data is read and written under one lock, so the Turn
// is consistent even when several threads call at once. It shows the state before the member has
// any effect, which is why SetStatus changes the flags only afterwards.
RecordingDataPlane::Turn RecordingDataPlane::Record(std::string_view member, json args) {
  Turn turn;
  base::Duration delay{};
  {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(member), std::move(args)});
    // Creates an empty script on the member's first call, so calls are counted even for members a
    // test never scripted.
    MemberScript& script = by_[std::string(member)];
    ++script.calls;
    turn.answer = script.answer;
    // The count is already raised here, so the first call is number 1; with a threshold of 2, call
    // 1 passes and calls 2, 3 and later fail.
    if (script.failure && script.calls >= script.fail_from) turn.failure = script.failure;
    turn.running = running_;
    turn.has_node = has_node_;
    delay = delay_;
  }
  // The wait happens after the lock is released. Holding it would block other members, and a test
  // could not read Calls() while a call is pending. A zero delay sets no timer at all.
  if (delay > base::Duration::zero()) {
    base::Select().OnDeadline(clock_, clock_.Now() + delay, [] {}).Wait();
  }
  return turn;
}

template <typename T>
T RecordingDataPlane::Value(std::string_view member, const Turn& turn, T fallback) {
  if (!turn.answer.has_value()) return fallback;
  // any_cast matches the exact type and converts nothing: an answer stored as a string does not
  // serve a bool member. The mismatch is reported as a test failure, and the default is returned
  // so that the caller can carry on.
  if (const T* scripted = std::any_cast<T>(&turn.answer)) return *scripted;
  ADD_FAILURE() << member << " was scripted with an answer of another type";
  return fallback;
}

// For members returning base::Result with a value. The failure is tested first, so a scripted
// answer is ignored while a failure is in force.
template <typename T>
base::Result<T> RecordingDataPlane::Result(std::string_view member, const Turn& turn, T fallback) {
  if (turn.failure) return std::unexpected(base::Error(*turn.failure));
  return Value(member, turn, std::move(fallback));
}

base::Result<void> RecordingDataPlane::Done(const Turn& turn) {
  if (turn.failure) return std::unexpected(base::Error(*turn.failure));
  return {};
}

// An Outcome holds value and error together, so on failure the value is T's default, such as false
// for a bool, and not the fallback, which is true for the setters.
template <typename T>
agentToAgent::Outcome<T> RecordingDataPlane::Outcome(std::string_view member, const Turn& turn,
                                                     T fallback) {
  if (turn.failure) return {.value = T{}, .error = base::Error(*turn.failure)};
  return {.value = Value(member, turn, std::move(fallback))};
}

// For the requests aimed at a peer. With nothing scripted for this call and no node yet, the
// answer comes from the same NodelessExchange the real operations use, so the error texts agree. A
// script of either kind skips that step. `nodeless` runs before this returns, so it may capture
// the caller's arguments by reference.
template <typename T, typename Nodeless>
agentToAgent::Outcome<T> RecordingDataPlane::Exchange(std::string_view member, json args,
                                                      T fallback, Nodeless nodeless) {
  Turn turn = Record(member, std::move(args));
  if (!turn.failure && !turn.answer.has_value() && !turn.has_node) {
    NodelessExchange exchange;
    return nodeless(*exchange);
  }
  return Outcome(member, turn, std::move(fallback));
}

// Enabling sets both flags, but disabling clears only `running_`: a plane that once had a node
// keeps it, so peer requests still get normal answers while SetNode is refused. Any other action
// is recorded and succeeds without effect. A scripted failure leaves the flags unchanged.
base::Result<void> RecordingDataPlane::SetStatus(std::string_view action, bool boot) {
  Turn turn = Record("SetStatus", {{"action", action}, {"boot", boot}});
  if (turn.failure) return Done(turn);
  // Record has already released the mutex, so it can be taken again here.
  std::lock_guard lock(mu_);
  if (action == "enable") {
    running_ = true;
    has_node_ = true;
  } else if (action == "disable") {
    running_ = false;
  }
  return {};
}

dataPlane::StatusOutput RecordingDataPlane::GetStatus() {
  Turn turn = Record("GetStatus", nullptr);
  dataPlane::StatusOutput fresh;
  // Only the running flag follows SetStatus; a scripted answer replaces the whole output, this
  // flag included.
  fresh.NodeStatus.Status = turn.running;
  return Value("GetStatus", turn, std::move(fresh));
}

base::Result<dataPlane::GetNodeOutput> RecordingDataPlane::GetNode() {
  return Result("GetNode", Record("GetNode", nullptr),
                dataPlane::GetNodeOutput{.secure_option = {.DisableDHT = true}});
}

base::Result<void> RecordingDataPlane::SetNode(const dataPlane::SetNodeInput& input) {
  Turn turn = Record("SetNode", {{"input", input}});
  // A scripted failure is reported even while the plane is off; without one, the call is refused
  // both before the first enable and after a disable, using the data plane's own text.
  if (!turn.failure && !turn.running) {
    return std::unexpected(base::Error(std::string(dataPlane::kPlaneDisabled)));
  }
  return Done(turn);
}

cfg::RelayAddrs RecordingDataPlane::GetSelfOwnRelayAddrs() {
  return Value("GetSelfOwnRelayAddrs", Record("GetSelfOwnRelayAddrs", nullptr), cfg::RelayAddrs{});
}

base::Result<void> RecordingDataPlane::SetSelfOwnRelayAddrs(
    const std::vector<std::string>& multi_addrs, int64_t rate_limit_mbps) {
  return Done(Record("SetSelfOwnRelayAddrs",
                     {{"multi_addrs", multi_addrs}, {"rate_limit_mbps", rate_limit_mbps}}));
}

base::Result<dataPlane::RouteSubnetToExitOutput> RecordingDataPlane::GetRouteSubnetToExit() {
  return Result("GetRouteSubnetToExit", Record("GetRouteSubnetToExit", nullptr),
                dataPlane::RouteSubnetToExitOutput{});
}

base::Result<void> RecordingDataPlane::SetRouteSubnetToExit(
    const std::vector<std::string>& subnets) {
  return Done(Record("SetRouteSubnetToExit", {{"subnets", subnets}}));
}

base::Result<void> RecordingDataPlane::AddNeighbor(const std::vector<cfg::Node>& nodes) {
  return Done(Record("AddNeighbor", {{"nodes", nodes}}));
}

base::Result<void> RecordingDataPlane::EditNeighbor(const std::string& peer_id,
                                                    const cfg::Node& node) {
  return Done(Record("EditNeighbor", {{"peer_id", peer_id}, {"node", node}}));
}

base::Result<void> RecordingDataPlane::DeleteNeighbor(const std::string& peer_id) {
  return Done(Record("DeleteNeighbor", {{"peer_id", peer_id}}));
}

base::Result<void> RecordingDataPlane::Start(const dataPlane::Link& link) {
  return Done(Record("Start", {{"link", LinkArgs(link)}}));
}

base::Result<void> RecordingDataPlane::Stop(const dataPlane::Link& link) {
  return Done(Record("Stop", {{"link", LinkArgs(link)}}));
}

base::Result<void> RecordingDataPlane::Restart(const dataPlane::Link& link) {
  return Done(Record("Restart", {{"link", LinkArgs(link)}}));
}

dataPlane::EndDeviceList RecordingDataPlane::GetEndDeviceList() {
  Turn turn = Record("GetEndDeviceList", nullptr);
  // The answer to script is the vector of devices, not the EndDeviceList around it. On failure the
  // error is added and the list still holds the scripted or empty devices.
  dataPlane::EndDeviceList out{
      .devices = Value("GetEndDeviceList", turn, std::vector<dataPlane::EndDevice>{}),
      .error = std::nullopt};
  if (turn.failure) out.error = base::Error(*turn.failure);
  return out;
}

int64_t RecordingDataPlane::GetMTU() {
  return Value("GetMTU", Record("GetMTU", nullptr), cfg::kDefaultMTU);
}

base::Result<void> RecordingDataPlane::UpdateMTU(int64_t mtu) {
  // Accepts any number and does not store it, so GetMTU goes on answering its script or the
  // default.
  return Done(Record("UpdateMTU", {{"mtu", mtu}}));
}

std::string RecordingDataPlane::GetTunnelMode() {
  return Value("GetTunnelMode", Record("GetTunnelMode", nullptr),
               std::string(cfg::kHighThroughput));
}

base::Result<void> RecordingDataPlane::UpdateTunnelMode(std::string_view mode) {
  return Done(Record("UpdateTunnelMode", {{"mode", mode}}));
}

bool RecordingDataPlane::GetSNAT() { return Value("GetSNAT", Record("GetSNAT", nullptr), false); }

base::Result<void> RecordingDataPlane::UpdateSNAT(bool enable) {
  return Done(Record("UpdateSNAT", {{"enable", enable}}));
}

std::vector<std::string> RecordingDataPlane::GetSubnetList() {
  return Value("GetSubnetList", Record("GetSubnetList", nullptr), std::vector<std::string>{});
}

std::string RecordingDataPlane::GetACLMode() {
  return Value("GetACLMode", Record("GetACLMode", nullptr), std::string(acl::kBlackList));
}

base::Result<void> RecordingDataPlane::SetACLMode(std::string_view mode) {
  Turn turn = Record("SetACLMode", {{"mode", mode}});
  // The one argument check the fake makes itself, needed for the contract. An accepted mode is
  // recorded but not kept, so GetACLMode does not change.
  if (!turn.failure && mode != acl::kBlackList && mode != acl::kWhiteList) {
    return std::unexpected(base::Error("input error"));
  }
  return Done(turn);
}

base::Result<acl::ACLRulesOutput> RecordingDataPlane::ACLList(std::string_view mode) {
  // Echoes the requested mode back with an empty list, without checking that it names one of the
  // two lists.
  return Result("ACLList", Record("ACLList", {{"mode", mode}}),
                acl::ACLRulesOutput{.acl_mode = std::string(mode), .list = {}, .status = true});
}

base::Result<void> RecordingDataPlane::ACLAdd(std::string_view mode,
                                              std::span<const acl::ACLRule> rules) {
  // The span is copied into a vector, which the JSON library turns into an array; the record then
  // does not depend on the caller's storage.
  return Done(
      Record("ACLAdd", {{"mode", mode}, {"rules", std::vector(rules.begin(), rules.end())}}));
}

base::Result<void> RecordingDataPlane::ACLDelete(std::string_view mode,
                                                 std::span<const std::string> macs) {
  return Done(
      Record("ACLDelete", {{"mode", mode}, {"macs", std::vector(macs.begin(), macs.end())}}));
}

base::Result<portforwarding::PortForwardingRuleListOutput>
RecordingDataPlane::PortForwardingList() {
  return Result("PortForwardingList", Record("PortForwardingList", nullptr),
                portforwarding::PortForwardingRuleListOutput{.list = {}, .status = true});
}

base::Result<void> RecordingDataPlane::PortForwardingAdd(
    const portforwarding::PortForwardingRuleAddInput& rule) {
  return Done(Record("PortForwardingAdd", {{"rule", rule}}));
}

base::Result<void> RecordingDataPlane::PortForwardingDelete(std::string_view name) {
  return Done(Record("PortForwardingDelete", {{"name", name}}));
}

base::Result<std::vector<service::Service>> RecordingDataPlane::ServiceList() {
  return Result("ServiceList", Record("ServiceList", nullptr), std::vector<service::Service>{});
}

base::Result<void> RecordingDataPlane::ServiceEdit(const std::string& name, const std::string& type,
                                                   const std::string& port,
                                                   const std::string& protocol) {
  return Done(Record("ServiceEdit",
                     {{"name", name}, {"type", type}, {"port", port}, {"protocol", protocol}}));
}

agentToAgent::Outcome<agentToAgent::ExitNodeModeOutput> RecordingDataPlane::GetExitNodeConfig(
    const std::string& target) {
  return Exchange("GetExitNodeConfig", {{"target", target}}, agentToAgent::ExitNodeModeOutput{},
                  [&](auto& e) { return e.GetExitNodeConfig(target); });
}

agentToAgent::Outcome<bool> RecordingDataPlane::SetExitNodeConfig(const std::string& target,
                                                                  bool enable) {
  // The fallback true means success. It is reached only once the plane has had a node; before that
  // the nodeless exchange answers.
  return Exchange("SetExitNodeConfig", {{"target", target}, {"enable", enable}}, true,
                  [&](auto& e) { return e.SetExitNodeConfig(target, enable); });
}

agentToAgent::Outcome<agentToAgent::LANSubnetSharingOutput>
RecordingDataPlane::GetLANSubnetSharingConfig(const std::string& target) {
  return Exchange("GetLANSubnetSharingConfig", {{"target", target}},
                  agentToAgent::LANSubnetSharingOutput{},
                  [&](auto& e) { return e.GetLANSubnetSharingConfig(target); });
}

agentToAgent::Outcome<bool> RecordingDataPlane::SetLANSubnetSharingConfig(
    const std::string& target, bool enable, const std::vector<agentToAgent::LANSubnet>& list) {
  return Exchange("SetLANSubnetSharingConfig",
                  {{"target", target}, {"enable", enable}, {"list", list}}, true,
                  [&](auto& e) { return e.SetLANSubnetSharingConfig(target, enable, list); });
}

agentToAgent::Outcome<agentToAgent::RouteToExitOutput> RecordingDataPlane::GetRouteToExitConfig(
    const std::string& target) {
  return Exchange("GetRouteToExitConfig", {{"target", target}}, agentToAgent::RouteToExitOutput{},
                  [&](auto& e) { return e.GetRouteToExitConfig(target); });
}

agentToAgent::Outcome<bool> RecordingDataPlane::SetRouteToExitConfig(
    const std::string& target, const agentToAgent::RouteToExitInput& input) {
  return Exchange("SetRouteToExitConfig", {{"target", target}, {"input", input}}, true,
                  [&](auto& e) { return e.SetRouteToExitConfig(target, input); });
}

agentToAgent::Outcome<bool> RecordingDataPlane::RenameConfig(const std::string& target,
                                                             const std::string& device_name) {
  return Exchange("RenameConfig", {{"target", target}, {"device_name", device_name}}, true,
                  [&](auto& e) { return e.RenameConfig(target, device_name); });
}

std::pair<std::vector<agentToAgent::ExitNode>, bool> RecordingDataPlane::GetExitNodeList() {
  // Only the vector can be scripted; the second half of the pair is fixed at true.
  return {Value("GetExitNodeList", Record("GetExitNodeList", nullptr),
                std::vector<agentToAgent::ExitNode>{}),
          true};
}

auth::LoginResult RecordingDataPlane::PortalLogin(const auth::PortalLoginInput& input,
                                                  std::string_view client_ip) {
  // The keys follow the field names of the input, with the client address added under its own key,
  // so a test can compare the three together.
  Turn turn = Record(
      "PortalLogin",
      {{"Username", input.Username}, {"Password", input.Password}, {"client_ip", client_ip}});
  // The answer is filled in even when a failure is scripted, so a caller has to look at `error`
  // before it trusts a status of true.
  auth::LoginResult out{
      .answer = Value("PortalLogin", turn, nlohmann::ordered_json{{"status", true}}), .error = {}};
  if (turn.failure) out.error = base::Error(*turn.failure);
  return out;
}

bool RecordingDataPlane::LiveAuth() {
  return Value("LiveAuth", Record("LiveAuth", nullptr), false);
}

// The Turn is dropped because this member has nothing to return. The switch is not stored either,
// so GetSNAT does not follow it; a test checks the call through the record.
void RecordingDataPlane::SetLiveSNAT(bool enable) {
  (void)Record("SetLiveSNAT", {{"enable", enable}});
}

}  // namespace zerla::features::testing
