#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zerla::tun {

// The routing table of the tunnel and the firewall mark of the carrier traffic that must never
// enter it.
inline constexpr uint32_t kTunnelTable = 10000;
inline constexpr uint32_t kBypassMark = 10000;

// An open TUN device: layer 3, no packet-information header, one queue, not persistent, so the
// kernel removes the device when the descriptor closes. Reads and writes on Fd() carry one IP
// packet each.
class Interface {
 public:
  Interface(base::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  [[nodiscard]] int Fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  base::UniqueFd fd_;
  std::string name_;
};

struct TUN;
// A setting applied to a new device; see Apply.
using Option = std::function<base::Result<void>(TUN&)>;

// The MTU, and an address with its prefix length in CIDR text ("10.99.0.1/24").
[[nodiscard]] Option WithMTU(int mtu);
[[nodiscard]] Option WithAddress(std::string cidr);

// The data plane's TUN device and the host routing that steers traffic into it: rule 30 looks
// up the main table without its default routes, rule 31 sends everything not marked
// kBypassMark to kTunnelTable.
//
// Every operation looks its link up by name first (a failed lookup is returned at once), so a
// device deleted meanwhile makes it fail. No lock is held: callers serialise the route changes
// that must not interleave. Each call blocks for a few netlink round trips.
struct TUN {
  Interface Iface;
  // Declared for the callers; the operations here keep the device's MTU and addresses in the
  // kernel only.
  int MTU = 0;
  std::string Src;
  std::string Dst;

  // Applies `options` in order; the first failure stops the rest and is returned.
  [[nodiscard]] base::Result<void> Apply(std::span<const Option> options);
  [[nodiscard]] base::Result<void> setMTU(int mtu) const;
  // The CIDR text is parsed before the link is looked up.
  [[nodiscard]] base::Result<void> setAddress(std::string_view cidr) const;

  [[nodiscard]] base::Result<void> Up() const;
  [[nodiscard]] base::Result<void> Down() const;
  // Deletes the link called `name`.
  [[nodiscard]] base::Result<void> Delete(std::string_view name) const;

  // "add" puts the two policy rules in place unless present, "delete" removes the present ones.
  // The port does not enter the rules. Failures of the changes are ignored: always succeeds.
  [[nodiscard]] base::Result<void> SetIPRule(std::string_view action, std::string_view port) const;

  // With `move`, first moves the device's IPv4 routes of the main table to kTunnelTable. Then
  // "add" puts a route through the device for each subnet (CIDR text) into kTunnelTable unless
  // present, "remove" deletes the present ones. Fails on the link lookup, a route listing or the
  // first subnet that does not parse (the subnets before it stay handled); the changes' own
  // failures are ignored.
  [[nodiscard]] base::Result<void> SetRoute(std::string_view action,
                                            std::span<const std::string> subnets, bool move) const;

  // Replaces the address `old_cidr` (skipped when it does not parse) of the link `name` by
  // `new_cidr`, then moves the main-table routes as SetRoute does.
  [[nodiscard]] base::Result<void> UpdateTunAddr(std::string_view name, std::string_view old_cidr,
                                                 std::string_view new_cidr) const;

  // "enable" adds the blackhole routes ::/1 and 8000::/1 to the main table unless present, so
  // that IPv6 cannot leave around a tunnel that carries all IPv4 traffic; "disable" removes
  // them. The first failed listing, add or delete is returned.
  [[nodiscard]] base::Result<void> SetIPv6LeakProtection(std::string_view action) const;
};

// What New gives: the device once it is open, and the first failure, if any. A failing option
// leaves the device open and comes back beside it.
struct Opened {
  std::optional<TUN> tun;
  base::Result<void> result;
};

// Opens the TUN device `name` and applies `options` in order, then sets loose reverse-path
// filtering on it ("2" into its rp_filter; a failure there is ignored). Blocks briefly.
[[nodiscard]] Opened New(std::string_view name, std::span<const Option> options);

}  // namespace zerla::tun
