#pragma once

// What the captive portal changes on the host: packet-filter chains and rules (always iptables),
// the ipset program, ipset and connection-tracking netlink. One interface, so that tests can
// record the exact operations in place of the host. Implementations are thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/util/run_cmd.h"

namespace zerla::auth {

class FilterOps {
 public:
  virtual ~FilterOps() = default;
  // The rule engine's IptablesChain and IptablesRule (tracked for the watchdog).
  virtual base::Result<void> Chain(std::string_view action, std::string_view table,
                                   std::string_view chain) = 0;
  virtual base::Result<void> Rule(std::string_view action, std::string_view table,
                                  std::string_view chain, std::string_view rule) = 0;
  // Runs the ipset program with `args`; a run that ends with any status is a result.
  virtual base::Result<util::CmdOutput> Ipset(const std::vector<std::string>& args) = 0;
  // Runs the nft program with `args`; a run that ends with any status is a result.
  virtual base::Result<util::CmdOutput> Nft(const std::vector<std::string>& args) = 0;
  // Destroys the IPv4 sets over ipset netlink: a failure to open the connection is returned,
  // the failure of one set's destruction is not.
  virtual base::Result<void> DestroySets(const std::vector<std::string>& names) = 0;
  // Deletes connection-tracking entries: every one, or only those whose original source is
  // `source` (dotted IPv4). Fails with "failed to dial conntrack: %v" when the connection
  // cannot be opened; the deletions themselves are not checked.
  virtual base::Result<void> FlushConntrack(const std::optional<std::string>& source) = 0;
  // Whether the data plane's filter chains live in the nftables table fw4.
  virtual bool FW4() = 0;
};

// The host's operations, for the process.
[[nodiscard]] FilterOps& HostFilterOps();

}  // namespace zerla::auth
