#pragma once

// The LAN end devices of the inventory report: the ARP entries inside the host's bridge subnets,
// each with the host name its address resolves to.
// Threading: thread-safe; blocks for at most kReverseLookupDeadline beyond reading the table.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace zerla::dataPlane {

struct EndDevice {
  std::string ip{};        // "ip"
  std::string mac{};       // "mac"
  std::string hostname{};  // "hostname"
  bool operator==(const EndDevice&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EndDevice, ip, mac, hostname)

// The names an IPv4 address resolves back to, first the preferred; none when it does not.
using ReverseLookup = std::function<std::vector<std::string>(const std::string& ip)>;
// The host's resolver (hosts file, then DNS), as the C library does it.
[[nodiscard]] ReverseLookup HostReverseLookup();

// One silent resolver must not hold up the report: a name that has not come by then is "".
inline constexpr base::Duration kReverseLookupDeadline = base::seconds(2);

struct EndDeviceList {
  std::vector<EndDevice> devices{};  // in the table's order
  std::optional<base::Error> error;  // the devices read before it are kept
};

// Reads /proc/net/arp (below the file-system root): the heading and lines of fewer than six
// fields are skipped, so are incomplete entries (all-zero hardware address) and addresses outside
// the bridge subnets. The lookups run at once on a small process-wide pool and share one deadline
// of kReverseLookupDeadline on `clock`; one trailing "." of a name is dropped. Errors: "failed
// to open /proc/net/arp: %v", "error reading /proc/net/arp: %v".
[[nodiscard]] EndDeviceList GetEndDeviceList(const ReverseLookup& lookup = HostReverseLookup(),
                                             base::Clock& clock = base::RealClock());

// Joins the lookup pool's workers, for the daemon's stop: the lookups still queued are dropped,
// and one inside the resolver ends first, within the resolver's own time-out. A later
// GetEndDeviceList starts the pool again.
void StopEndDeviceLookups();

}  // namespace zerla::dataPlane
