#include "internal/firewallMgmt/base_chain.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "internal/firewallMgmt/nftables_rules.h"
#include "internal/logger/logger.h"

namespace zerla::firewallMgmt {

namespace {

constexpr std::string_view kChain = "ZERLAAGENT";
constexpr std::string_view kJump = "-j ZERLAAGENT";
constexpr std::string_view kFamily = "inet";
constexpr std::string_view kFw4 = "fw4";
constexpr std::string_view kFilter = "filter";
constexpr std::string_view kConntrack = "-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT";
constexpr std::string_view kLoopback = "-i lo -j ACCEPT";
constexpr std::string_view kProtocols[] = {"tcp", "udp"};

template <typename... Args>
base::Result<void> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(base::Errorf(format, std::forward<Args>(args)...));
}

logger::EntryBuilder Log(std::string_view fn) {
  return logger::WithFields({{"module", "firewall"}, {"fn", std::string(fn)}});
}

// One port to open. A text that is not one port is kept with its error in place of the rule it
// would have made, so the call stops there as on a failed rule and nothing is built from it.
struct OpenPort {
  std::string text;
  base::Result<void> valid;
};

struct OpenPorts {
  std::vector<OpenPort> management;  // tcp only
  std::vector<OpenPort> tunnels;     // tcp and udp
};

// Nothing to open for "none" (that server is off), an empty text (not set) and "0": until a
// port is drawn no server listens there, and a rule for port 0 would open nothing we use.
void AddPort(std::vector<OpenPort>& out, std::string_view name, std::string_view key,
             const std::string& port, bool management) {
  auto valid = configModel::CheckPortText(key, port, management);
  if (valid && (port.empty() || port == "none")) return;
  if (valid && port == "0") {
    Log("add_rules_to_tables").Warn("{} port is not drawn yet: no rule for it", name);
    return;
  }
  out.push_back({.text = port, .valid = std::move(valid)});
}

OpenPorts PortsOf(const configModel::ConfigOutput& runtime) {
  OpenPorts ports;
  AddPort(ports.management, "management HTTP", "http_port", runtime.MgmtPortHttp, true);
  AddPort(ports.management, "management HTTPS", "https_port", runtime.MgmtPortHttps, true);
  AddPort(ports.tunnels, "control-plane", "controlplane_port", runtime.ControlPlaneTunPort, false);
  AddPort(ports.tunnels, "data-plane", "dataplane_port", runtime.DataPlaneTunPort, false);
  return ports;
}

base::Result<void> AddNftables(RuleEngine& engine, const OpenPorts& ports) {
  auto add = [&](std::string_view rule) {
    return engine.NftablesRule("add", kFamily, kFw4, kChain, rule);
  };
  if (auto ok = engine.NftablesChain("add", kFamily, kFw4, kChain); !ok) {
    return Fail("failed to create or ensure chain exists: {}", ok.error());
  }
  if (auto ok = add(kConntrack); !ok) return Fail("failed to add conntrack rule: {}", ok.error());
  if (auto ok = add(kLoopback); !ok) return Fail("failed to add loopback rule: {}", ok.error());
  for (const OpenPort& port : ports.management) {
    auto ok = port.valid ? add(fmt::format("-p tcp --dport {} -j ACCEPT", port.text)) : port.valid;
    if (!ok) return Fail("failed to add rule for port {}: {}", port.text, ok.error());
  }
  for (const OpenPort& port : ports.tunnels) {
    for (std::string_view protocol : kProtocols) {
      auto ok = port.valid ? add(fmt::format("-p {} --dport {} -j ACCEPT", protocol, port.text))
                           : port.valid;
      if (!ok) {
        return Fail("failed to add rule for port {} protocol {}: {}", port.text, protocol,
                    ok.error());
      }
    }
  }
  for (const auto& [protocol, port] :
       {std::pair{"tcp", "9131"}, {"udp", "9998"}, {"udp", "5353"}}) {
    if (auto ok = add(fmt::format("-p {} --dport {} -j ACCEPT", protocol, port)); !ok) {
      return Fail("failed to add rule for port {}: {}", port, ok.error());
    }
  }
  if (auto ok = engine.NftablesRule("insertfirst", kFamily, kFw4, "input", kJump); !ok) {
    return Fail("failed to link chain {} to input: {}", kChain, ok.error());
  }
  return {};
}

base::Result<void> AddIptables(RuleEngine& engine, const OpenPorts& ports) {
  if (auto ok = engine.IptablesChain("add", kFilter, kChain); !ok) {
    return Fail("failed to create or ensure chain exists: {}", ok.error());
  }
  for (const OpenPort& port : ports.management) {
    auto ok = port.valid
                  ? engine.IptablesRule("add", kFilter, kChain,
                                        fmt::format("-p tcp --dport {} -j ACCEPT", port.text))
                  : port.valid;
    if (!ok) return Fail("failed to add rule for port {}: {}", port.text, ok.error());
  }
  for (const OpenPort& port : ports.tunnels) {
    for (std::string_view protocol : kProtocols) {
      auto ok = port.valid ? engine.IptablesRule("add", kFilter, kChain,
                                                 fmt::format("-p {} -m {} --dport {} -j ACCEPT",
                                                             protocol, protocol, port.text))
                           : port.valid;
      if (!ok) {
        return Fail("failed to add rule for port {} protocol {}: {}", port.text, protocol,
                    ok.error());
      }
    }
  }
  // These do not stop the call: the chain still serves the agent's ports without them. Inserted
  // at the head after the port rules, so that they end up first, connection state before lo.
  const std::pair<std::string_view, std::string> optional_rules[] = {
      {"insertfirst", std::string(kLoopback)},
      {"insertfirst", std::string(kConntrack)},
      {"add", "-p tcp -m tcp --dport 9131 -j ACCEPT"},
      {"add", "-p udp -m udp --dport 9998 -j ACCEPT"},
      {"add", "-p udp -m udp --dport 5353 -j ACCEPT"},
  };
  for (const auto& [action, rule] : optional_rules) {
    if (auto ok = engine.IptablesRule(action, kFilter, kChain, rule); !ok) {
      Log("add_rules_to_tables").Warn("failed to add rule {}: {}", rule, ok.error());
    }
  }
  if (auto ok = engine.IptablesRule("insertfirst", kFilter, "INPUT", kJump); !ok) {
    return Fail("failed to link chain {} to INPUT: {}", kChain, ok.error());
  }
  return {};
}

}  // namespace

base::Result<void> AddRulesToTables(RuleEngine& engine, const configModel::ConfigOutput& runtime) {
  const OpenPorts ports = PortsOf(runtime);
  return CheckFW4Support() ? AddNftables(engine, ports) : AddIptables(engine, ports);
}

base::Result<void> AddRulesToTables(const configModel::ConfigOutput& runtime) {
  return AddRulesToTables(Engine(), runtime);
}

base::Result<void> RemoveRulesFromTables(RuleEngine& engine) {
  // Each back-end in the order it needs: nftables refuses to delete a chain that is still
  // jumped to, iptables one that still holds rules.
  std::vector<base::Result<void>> steps;
  if (CheckFW4Support()) {
    steps.push_back(engine.NftablesRule("delete", kFamily, kFw4, "input", kJump));
    steps.push_back(engine.NftablesChain("clear", kFamily, kFw4, kChain));
    steps.push_back(engine.NftablesChain("delete", kFamily, kFw4, kChain));
  } else {
    steps.push_back(engine.IptablesChain("clear", kFilter, kChain));
    steps.push_back(engine.IptablesRule("delete", kFilter, "INPUT", kJump));
    steps.push_back(engine.IptablesChain("delete", kFilter, kChain));
  }
  std::vector<base::Error> errors;
  for (auto& step : steps) {
    if (!step) errors.push_back(std::move(step.error()));
  }
  if (auto joined = base::Join(std::move(errors))) {
    return Fail("failed to remove chain {}: {}", kChain, *joined);
  }
  return {};
}

base::Result<void> RemoveRulesFromTables() { return RemoveRulesFromTables(Engine()); }

}  // namespace zerla::firewallMgmt
