/*
 * Keeps each port forwarding as a database row and as iptables nat rules: DNAT in kInChain,
 * MASQUERADE in kOutChain. Init creates and hooks the chains, applies the stored rows and starts a
 * loop. Add and Delete change the row first and the rules after it. The loop looks up the current
 * address of each row that has a MAC and moves its rules when the device has moved. Close ends the
 * loop before it removes the chains, and leaves the rows for the next Init. mu is held by Add,
 * Delete, List and each loop pass; loop_mu guards only the loop's slot.
 */
#include "internal/dataPlane/portforwarding/portforwarding.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "internal/dataPlane/tool/host_files.h"
#include "internal/database/handle.h"
#include "internal/firewallMgmt/iptables_rules.h"
#include "internal/firewallMgmt/rule_engine.h"
#include "internal/firewallMgmt/rule_words.h"
#include "internal/logger/logger.h"

namespace zerla::portforwarding {

namespace {

constexpr std::string_view kTable = "nat";
constexpr std::string_view kInChain = "ZERLAAGENT-DP-PF-IN";
constexpr std::string_view kOutChain = "ZERLAAGENT-DP-PF-OUT";
// DNAT belongs in PREROUTING, before the routing decision, so that the packet is routed to the
// device. MASQUERADE belongs in POSTROUTING, where the source address is rewritten so that replies
// return through this host.
constexpr std::string_view kInHook = "PREROUTING";
constexpr std::string_view kOutHook = "POSTROUTING";
constexpr size_t kMaxProtocolName = 16;

// Serialises Add, Delete and List with the reads and moves of the loop.
base::Mutex mu;

// The rules_auto_adapt loop of the last Init, until Close joins it or a later Init replaces it;
// its slot is never destroyed, so that no static destructor joins a loop still running.
base::Mutex loop_mu;
// Callers hold loop_mu while they use the slot. It is null until an Init has stored a loop, and
// again after Close.
std::unique_ptr<base::Task>& AutoAdaptLoop() {
  static std::unique_ptr<base::Task>& loop = *new std::unique_ptr<base::Task>();
  return loop;
}

logger::EntryBuilder Log(std::string_view fn) {
  return logger::WithFields({{"module", "dataplane"}, {"fn", std::string(fn)}});
}

// Close rebuilds this text to delete the hook, so it needs the same interface name that Init was
// given.
std::string InHookRule(std::string_view iface) {
  return fmt::format("-i {} -j {}", iface, kInChain);
}
std::string OutHookRule() { return fmt::format("-j {}", kOutChain); }

// iptables writes a range with a colon in --dport but with a dash in --to-destination: "8000-8010"
// becomes "8000:8010", and "80" stays as it is.
std::string MatchForm(std::string_view port) {
  std::string text(port);
  std::replace(text.begin(), text.end(), '-', ':');
  return text;
}

// Accepts 1 to 16 letters from a to z: "tcp" and "all" pass, "TCP", "6" and anything with a space
// do not.
bool IsProtocolName(std::string_view protocol) {
  return !protocol.empty() && protocol.size() <= kMaxProtocolName &&
         std::all_of(protocol.begin(), protocol.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The {:?} format quotes and escapes the value, so control characters in a refused text show up in
// the message.
base::Error Invalid(std::string_view field, std::string_view value) {
  return base::Error(fmt::format("invalid {} {:?}", field, value));
}

// The texts reach iptables' command line: each is checked and written in its parsed form, so a
// text that is anything but its value ("80 -j ACCEPT") is refused before it is stored.
base::Result<void> CheckValues(PortForwardingRuleAddInput& rule) {
  // An empty MAC is allowed; such a rule stays on its given address, because the loop has nothing
  // to look up.
  if (!rule.lan_dst_mac.empty() && !firewallMgmt::IsMacAddress(rule.lan_dst_mac)) {
    return std::unexpected(Invalid("lan_dst_mac", rule.lan_dst_mac));
  }
  // The pairs hold pointers, so the parsed form replaces the text in `rule` itself. A range whose
  // two ends are both 80 is written as "80", which parseport then treats as a single port.
  for (auto [field, port] : {std::pair{"lan_dst_port", &rule.lan_dst_port},
                             std::pair{"tun_src_port", &rule.tun_src_port}}) {
    auto range = firewallMgmt::ParsePortRange(*port, '-');
    if (!range) return std::unexpected(Invalid(field, *port));
    *port = range->first == range->last ? fmt::format("{}", range->first)
                                        : fmt::format("{}-{}", range->first, range->last);
  }
  if (!IsProtocolName(rule.protocol)) return std::unexpected(Invalid("protocol", rule.protocol));
  return {};
}

// Kept apart from CheckValues because Add may first replace the address with the one found for the
// MAC. A text parsed as a network is refused, since a forwarding needs a single host.
base::Result<void> CheckAddress(std::string& address) {
  auto parsed = firewallMgmt::ParseIpv4Network(address);
  if (!parsed || parsed->is_network) return std::unexpected(Invalid("lan_dst_ip", address));
  const auto& a = parsed->address;
  address = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  return {};
}

// The value after `option` in a listed rule, or "" when it has none.
std::string_view ValueOf(const std::vector<std::string>& words, std::string_view option) {
  // The returned view points into `words` and is valid only as long as that vector. An option that
  // is the last word counts as having no value.
  auto it = std::find(words.begin(), words.end(), option);
  return it == words.end() || it + 1 == words.end() ? std::string_view() : *(it + 1);
}

// Removes every DNAT rule of `protocol` on the tunnel port `tunnel_match`, whatever its device.
base::Result<void> DeleteDnatRules(std::string_view protocol, std::string_view tunnel_match) {
  const std::string prefix = fmt::format("-A {} ", kInChain);
  for (const std::string& line : firewallMgmt::GetIptablesRules(kTable, kInChain)) {
    if (!line.starts_with(prefix)) continue;
    // What follows the prefix is the rule specification, which the delete below takes whole;
    // deleting by text rather than by position means earlier deletions do not shift later ones.
    const std::string rule = line.substr(prefix.size());
    auto words = firewallMgmt::SplitRuleWords(rule);
    if (!words || ValueOf(*words, "-p") != protocol || ValueOf(*words, "--dport") != tunnel_match) {
      continue;
    }
    if (auto deleted = firewallMgmt::IptablesRule("delete", kTable, kInChain, rule); !deleted) {
      return deleted;
    }
  }
  return {};
}

base::Result<PortForwardingRulesDB> StoredRows() {
  auto db = database::Database();
  auto has = db->HasTable<PortForwardingRuleDB>();
  if (!has) return std::unexpected(has.error());
  // The table is first created by Add, so its absence means no rules rather than a failure.
  if (!*has) return PortForwardingRulesDB{};
  return db->Find<PortForwardingRuleDB>();
}

// The address is a separate argument because the loop applies a row at an address other than its
// stored one.
base::Result<void> Apply(const PortForwardingRuleDB& row, std::string_view device_ip) {
  return iptablesOperation("add", device_ip, row.LanDstPort, row.TunSrcPort, row.Protocol);
}

base::Result<void> Withdraw(const PortForwardingRuleDB& row, std::string_view device_ip) {
  return iptablesOperation("delete", device_ip, row.LanDstPort, row.TunSrcPort, row.Protocol);
}

// One pass of the loop. `applied` maps each row's ID to the address its rules use; a row not in
// it uses its stored address, as Init and Add applied it.
void FollowMovedDevices(std::map<int64_t, std::string>& applied) {
  // Read before mu is taken, so Add, Delete and List do not wait for this lookup.
  const std::map<std::string, std::string> arp = tool::MACToIP();
  std::lock_guard lock(mu);
  auto rows = StoredRows();
  // On a failed read `applied` stays as it was, and the next pass starts from the same addresses.
  if (!rows) return;
  std::map<int64_t, std::string> still;
  for (const PortForwardingRuleDB& row : *rows) {
    auto known = applied.find(row.model.ID);
    std::string current = known == applied.end() ? row.LanDstIp : known->second;
    // A row without a MAC, or whose device is not in the table at the moment, keeps its rules
    // unchanged.
    auto found = row.LanDstMac.empty() ? arp.end() : arp.find(row.LanDstMac);
    if (found != arp.end() && found->second != current) {
      Log("rules_auto_adapt")
          .Info("device {} of rule {} moved from {} to {}", row.LanDstMac, row.Name, current,
                found->second);
      (void)Withdraw(row, current);
      // Withdraw has to come before Apply: it removes DNAT rules by protocol and tunnel port, so
      // run afterwards it would remove the new rule too. `current` changes only on success, so
      // after a failure the next pass sees the same difference and tries again.
      if (Apply(row, found->second)) current = found->second;
    }
    still.emplace(row.model.ID, std::move(current));
  }
  applied = std::move(still);  // rows deleted meanwhile are forgotten
}

}  // namespace

// Device port "80" with tunnel port "8080" is accepted, as is "8000-8010" for both; "8000-8010"
// with "9000-9010", or a range with a single port, is refused. The ranges are compared as text, so
// both should already be in the form CheckValues writes.
base::Result<RulePorts> parseport(std::string_view device_port, std::string_view tunnel_port) {
  const bool device_range = device_port.find('-') != std::string_view::npos;
  const bool tunnel_range = tunnel_port.find('-') != std::string_view::npos;
  if (device_range != tunnel_range || (device_range && device_port != tunnel_port)) {
    return std::unexpected(
        base::Error("port range forwarding only supports one-to-one port mapping for the same "
                    "port range by adding a single rule"));
  }
  return RulePorts{.device = std::string(device_port),
                   .device_match = MatchForm(device_port),
                   .tunnel_match = MatchForm(tunnel_port)};
}

base::Result<void> iptablesOperation(std::string_view operation, std::string_view device_ip,
                                     std::string_view device_port, std::string_view tunnel_port,
                                     std::string_view protocol) {
  // "all" becomes two rule sets, because iptables accepts --dport only together with a protocol
  // that has ports.
  std::vector<std::string_view> protocols = {protocol};
  if (protocol == "all") protocols = {"tcp", "udp"};
  auto ports = parseport(device_port, tunnel_port);
  if (!ports) return std::unexpected(ports.error());
  for (std::string_view p : protocols) {
    const std::string masquerade = fmt::format("-d {} -p {} -m {} --dport {} -j MASQUERADE",
                                               device_ip, p, p, ports->device_match);
    if (operation == "add") {
      const std::string dnat = fmt::format("-p {} -m {} --dport {} -j DNAT --to-destination {}:{}",
                                           p, p, ports->tunnel_match, device_ip, ports->device);
      for (auto [chain, rule] : {std::pair{kInChain, &dnat}, std::pair{kOutChain, &masquerade}}) {
        if (auto added = firewallMgmt::IptablesRule("add", kTable, chain, *rule); !added) {
          return std::unexpected(
              base::Errorf("failed to add port forwarding rule: {}", added.error()));
        }
      }
    } else if (operation == "delete") {
      auto deleted = DeleteDnatRules(p, ports->tunnel_match);
      if (deleted) deleted = firewallMgmt::IptablesRule("delete", kTable, kOutChain, masquerade);
      if (!deleted) {
        return std::unexpected(
            base::Errorf("failed to delete port forwarding rule: {}", deleted.error()));
      }
    }
  }
  return {};
}

base::Result<PortForwardingRuleListOutput> List() {
  PortForwardingRuleListOutput out{.list = {}, .status = true};
  std::lock_guard lock(mu);
  auto rows = database::Database()->Find<PortForwardingRuleDB>();
  if (!rows) return out;  // no table yet: nothing stored
  for (const PortForwardingRuleDB& row : *rows) out.list.push_back(ToInput(row));
  return out;
}

base::Result<void> Add(const PortForwardingRuleAddInput& input) {
  std::lock_guard lock(mu);
  // The checks rewrite this copy, and the rewritten values are what is stored and what reaches
  // iptables.
  PortForwardingRuleAddInput rule = input;
  if (auto checked = CheckValues(rule); !checked) return checked;
  // Runs after CheckValues has normalised the ports and before anything is stored, so a mapping
  // that cannot be applied leaves no row behind.
  if (auto ports = parseport(rule.lan_dst_port, rule.tun_src_port); !ports) {
    return std::unexpected(ports.error());
  }
  // A known MAC overrides the given address. If the device is not in the table, the given address
  // is used and has to pass CheckAddress.
  if (!rule.lan_dst_mac.empty()) {
    const auto arp = tool::MACToIP();
    if (auto found = arp.find(rule.lan_dst_mac); found != arp.end()) {
      rule.lan_dst_ip = found->second;
    }
  }
  if (auto checked = CheckAddress(rule.lan_dst_ip); !checked) return checked;
  auto db = database::Database();
  if (auto migrated = db->AutoMigrate<PortForwardingRuleDB>(); !migrated) return migrated;
  PortForwardingRuleDB row = ToRow(rule);
  // Storing comes before applying, so a row the database refuses never touches iptables.
  if (!db->Create(row)) {
    return std::unexpected(
        base::Error("duplicate rule names or external ports exist in the added rules"));
  }
  // Applies exactly the stored address, which the loop assumes for a row it has no entry for.
  return Apply(row, row.LanDstIp);
}

base::Result<void> Delete(std::string_view name) {
  std::lock_guard lock(mu);
  auto db = database::Database();
  auto has = db->HasTable<PortForwardingRuleDB>();
  if (!has) return std::unexpected(has.error());
  // The rows are read before they are deleted, because Withdraw needs their ports, protocol and
  // address.
  auto rows = *has ? db->Where<PortForwardingRuleDB>("name = ?", {std::string(name)})
                   : PortForwardingRulesDB{};
  if (!rows) return std::unexpected(rows.error());
  // Withdrawing an empty rule would take the rules of every forwarding on no port.
  if (rows->empty()) {
    return std::unexpected(base::Error(fmt::format("port forwarding rule {} not found", name)));
  }
  // Once the row is gone, neither the loop nor a later Init applies it again; mu, held throughout,
  // keeps a loop pass from running in between.
  if (auto deleted = db->HardDelete<PortForwardingRuleDB>("name = ?", {std::string(name)});
      !deleted) {
    return std::unexpected(deleted.error());
  }
  for (const PortForwardingRuleDB& row : *rows) {
    if (auto withdrawn = Withdraw(row, row.LanDstIp); !withdrawn) return withdrawn;
  }
  return {};
}

// The loop keeps references to `wg` and `clock`, so both have to outlive it. Each chain is created
// before its hook, since iptables refuses a jump to a chain that does not exist.
base::Result<void> Init(std::string_view iface, const base::Context& ctx, base::WaitGroup& wg,
                        base::Clock& clock) {
  (void)firewallMgmt::IptablesChain("add", kTable, kInChain);
  (void)firewallMgmt::IptablesRule("add", kTable, kInHook, InHookRule(iface));
  (void)firewallMgmt::IptablesChain("add", kTable, kOutChain);
  (void)firewallMgmt::IptablesRule("add", kTable, kOutHook, OutHookRule());

  // Holds the first error only; later rows are still applied and the loop is still started.
  base::Result<void> result;
  PortForwardingRulesDB rows;
  {
    std::lock_guard lock(mu);
    auto stored = StoredRows();
    if (!stored) return std::unexpected(stored.error());
    rows = std::move(*stored);
  }
  for (const PortForwardingRuleDB& row : rows) {
    if (auto applied = Apply(row, row.LanDstIp); !applied) {
      Log("init").Error("port forwarding rule {} not applied: {}", row.Name, applied.error());
      if (result) result = std::move(applied);
    }
  }

  // Counted before the task starts, so a wait on `wg` cannot slip through before the loop is
  // counted. RulesAutoAdapt calls Done as it ends; if the task does not start, Init calls it
  // instead.
  wg.Add();
  auto loop = base::Task::Start(
      [&wg, &clock](const base::Context& loop_ctx) { RulesAutoAdapt(loop_ctx, wg, clock); },
      {.name = "pf-auto-adapt", .parent = ctx});
  if (!loop) {
    wg.Done();
    Log("init").Error("rules_auto_adapt not started: {}", loop.error());
    if (result) result = std::unexpected(loop.error());
    return result;
  }
  // One loop at a time: a later Init's loop replaces this one, which is cancelled and joined.
  std::lock_guard lock(loop_mu);
  AutoAdaptLoop() = std::move(*loop);
  return result;
}

// The loop ends first, so no pass can add rules while the chains are taken down. Each chain is
// then emptied and unhooked before its deletion, because iptables refuses to delete a chain that
// has rules or is still referenced.
base::Result<void> Close(std::string_view iface) {
  std::unique_ptr<base::Task> loop;
  {
    std::lock_guard lock(loop_mu);
    // Leaves the slot null, so a second Close has no loop to join.
    loop = std::move(AutoAdaptLoop());
  }
  // Cancelled and joined outside the lock: a pass in progress ends first.
  loop.reset();
  (void)firewallMgmt::IptablesChain("clear", kTable, kInChain);
  (void)firewallMgmt::IptablesRule("delete", kTable, kInHook, InHookRule(iface));
  (void)firewallMgmt::IptablesChain("delete", kTable, kInChain);
  (void)firewallMgmt::IptablesChain("clear", kTable, kOutChain);
  (void)firewallMgmt::IptablesRule("delete", kTable, kOutHook, OutHookRule());
  (void)firewallMgmt::IptablesChain("delete", kTable, kOutChain);
  return {};
}

// The first pass comes one period after the start, not at once. The caller must have added to `wg`
// beforehand, as Init does, to match the Done at the end.
void RulesAutoAdapt(const base::Context& ctx, base::WaitGroup& wg, base::Clock& clock) {
  base::Ticker ticker(clock, kRulesAutoAdaptPeriod);
  // Lives as long as this loop, so a loop started by a later Init begins again from the stored
  // addresses, which that Init has just applied.
  std::map<int64_t, std::string> applied;
  while (base::Select(ctx).OnReceive(ticker.Channel(), [](base::Time) {}).Wait()) {
    FollowMovedDevices(applied);
  }
  ticker.Stop();
  Log("rules_auto_adapt").Debug("Exiting rules_auto_adapt");
  wg.Done();
}

}  // namespace zerla::portforwarding
