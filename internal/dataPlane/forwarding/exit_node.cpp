/*
 * Builds the masquerade rule of an exit node from its tunnel address and hands it to the firewall
 * engine; adding and deleting share one builder, so both name the same rule.
 */
#include "internal/dataPlane/forwarding/exit_node.h"

#include <string>

#include <fmt/format.h>

#include "internal/dataPlane/forwarding/chains.h"
#include "internal/dataPlane/tool/host_files.h"
#include "internal/dataPlane/tool/subnet.h"

namespace zerla::forwarding {

std::string ExitNodeRule(std::string_view address) {
  auto network = tool::ParseCIDR(address);
  if (!network.has_value()) return "";
  const std::string text = network->String();
  return fmt::format("-s {} ! -d {} -j MASQUERADE", text, text);
}

void ExitNode(firewallMgmt::RuleEngine& engine, bool enable, std::string_view address) {
  (void)tool::EnableIPForwarding();
  const std::string rule = ExitNodeRule(address);
  if (rule.empty()) return;
  (void)engine.IptablesRule(enable ? "add" : "delete", "nat", kMasqueradeChain, rule);
}

void ExitNode(bool enable, std::string_view address) {
  ExitNode(firewallMgmt::Engine(), enable, address);
}

}  // namespace zerla::forwarding
