#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "internal/dataPlane/portforwarding/records.h"

namespace zerla::portforwarding {

// Port forwarding from the tunnel to LAN devices. A connection arriving on the tunnel
// interface for a forwarded port (whatever its destination address) is sent on to the device's
// address and port, and masqueraded on its way there so that the device answers through us.
// Rules live in the database and are mirrored into the nat chains "ZERLAAGENT-DP-PF-IN" (hooked
// from "PREROUTING" for the tunnel interface) and "ZERLAAGENT-DP-PF-OUT" (from "POSTROUTING")
// while the data plane runs. A rule may name its device by MAC address; it then follows the
// device to its current address in the kernel's ARP table.
//
// Called from management requests and the data plane's start and stop, on the callers'
// threads; one package lock serialises them with the MAC-following loop. While the data plane
// is down the rule changes fail or find no chain: the stored change stays and the next Init
// applies it.

inline constexpr base::Duration kRulesAutoAdaptPeriod = std::chrono::seconds(30);

// Every stored rule in table order, with `status` true; nothing before the first Add.
[[nodiscard]] base::Result<PortForwardingRuleListOutput> List();

// Checks, stores and applies `rule`. Every value is checked first ("invalid lan_dst_mac %q" and
// so on for the other fields), and the ports by parseport, so that a bad text stores nothing.
// A MAC that the ARP table knows replaces the given address with its own. A name or tunnel
// port already stored gives "duplicate rule names or external ports exist in the added rules";
// a refused rule gives iptablesOperation's failure, the row staying stored.
[[nodiscard]] base::Result<void> Add(const PortForwardingRuleAddInput& rule);

// Deletes the rule `name` for good and its packet-filter rules. A name no rule carries changes
// nothing and gives "port forwarding rule %s not found".
[[nodiscard]] base::Result<void> Delete(std::string_view name);

// Builds both chains and their jumps (failures ignored), applies every stored rule and starts
// RulesAutoAdapt under `ctx`, counted in `wg`. A rule the packet filter refuses is logged and
// skipped, so that it keeps no later rule from being applied; the first such failure is
// returned. `wg` and `clock` outlive the loop (the caller waits on `wg` after ending `ctx`, or
// calls Close). A later Init's loop replaces this one, which is then cancelled and joined.
[[nodiscard]] base::Result<void> Init(std::string_view iface, const base::Context& ctx,
                                      base::WaitGroup& wg, base::Clock& clock = base::RealClock());

// Ends and joins the RulesAutoAdapt loop of the last Init (a pass in progress finishes first),
// then removes both chains and their jumps; failures are ignored, the stored rules stay.
[[nodiscard]] base::Result<void> Close(std::string_view iface);

// The parts below are the building blocks of the operations above.

// The port texts of one forwarding: the device port as given (the "first-last" form that
// "--to-destination" takes) and both ports in the "first:last" form that "--dport" takes.
struct RulePorts {
  std::string device;
  std::string device_match;
  std::string tunnel_match;
};

// Two ranges must be the same text, so that every forwarded port keeps its number; a range
// against one port, or two different ranges, fails with "port range forwarding only supports
// one-to-one port mapping for the same port range by adding a single rule".
[[nodiscard]] base::Result<RulePorts> parseport(std::string_view device_port,
                                                std::string_view tunnel_port);

// Adds ("add") or removes ("delete") the DNAT and masquerade rules of one forwarding, for tcp
// and udp when `protocol` is "all". The removal takes every DNAT rule of the protocol on the
// tunnel port, whatever its device. "failed to add port forwarding rule: %v", "failed to delete
// port forwarding rule: %v".
[[nodiscard]] base::Result<void> iptablesOperation(std::string_view operation,
                                                   std::string_view device_ip,
                                                   std::string_view device_port,
                                                   std::string_view tunnel_port,
                                                   std::string_view protocol);

// Every period until `ctx` ends: a rule whose MAC the ARP table gives another address than the
// one applied is moved there (failures ignored). The stored row keeps its address; the loop
// remembers what it applied, so a moved device's rules are replaced once. Calls wg.Done() when
// it returns; the caller has called wg.Add().
void RulesAutoAdapt(const base::Context& ctx, base::WaitGroup& wg, base::Clock& clock);

}  // namespace zerla::portforwarding
