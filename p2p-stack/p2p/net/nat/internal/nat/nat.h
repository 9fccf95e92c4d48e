#pragma once

// The gateway interface of NAT port mapping: one Internet gateway of the local network, whatever
// protocol it speaks (UPnP IGD or NAT-PMP). Gateways are not safe for concurrent use (their port
// tables): the port-mapping layer serialises its requests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/time.h"

namespace p2p::internal::nat {

inline constexpr std::string_view kTypeUPnPIP1 = "UPNP (IP1)";
inline constexpr std::string_view kTypeUPnPIP2 = "UPNP (IP2)";
inline constexpr std::string_view kTypeUPnPPPP1 = "UPNP (PPP1)";
inline constexpr std::string_view kTypeNATPMP = "NAT-PMP";

// The longest any gateway operation takes: the port-mapping layer holds its locks around them.
inline constexpr base::Duration kOperationLimit = base::seconds(10);

class NAT {
 public:
  virtual ~NAT() = default;
  // Maps `internal_port` for `protocol` ("tcp" or "udp") for `lifetime` (whole seconds) and
  // returns the external port; on failure no port is mapped.
  [[nodiscard]] virtual base::Result<uint16_t> AddPortMapping(const base::Context& ctx,
                                                              std::string_view protocol,
                                                              uint16_t internal_port,
                                                              std::string_view description,
                                                              base::Duration lifetime) = 0;
  [[nodiscard]] virtual base::Result<void> DeletePortMapping(const base::Context& ctx,
                                                             std::string_view protocol,
                                                             uint16_t internal_port) = 0;
  // Addresses carry port 0.
  [[nodiscard]] virtual base::Result<base::Endpoint> GetDeviceAddress() = 0;
  [[nodiscard]] virtual base::Result<base::Endpoint> GetExternalAddress() = 0;
  [[nodiscard]] virtual base::Result<base::Endpoint> GetInternalAddress() = 0;
  [[nodiscard]] virtual std::string Type() const = 0;
};

// The error of a discovery that found no gateway: "no NAT found: [a; b]", unwrapping to the
// errors met.
struct ErrNoNATFound {
  std::vector<base::Error> Errs;
  [[nodiscard]] base::Error ToError() const;
};

// "invalid protocol: <protocol>" unless it is "tcp" or "udp".
[[nodiscard]] base::Result<void> CheckProtocol(std::string_view protocol);

// The end of one gateway operation: kOperationLimit from now, or the context's deadline when
// that comes first.
[[nodiscard]] base::Time OperationDeadline(const base::Context& ctx);

// External ports already mapped, by protocol and internal port: a TCP and a UDP mapping of one
// port are two mappings, and deleting one must not forget the other.
using PortTable = std::map<std::pair<std::string, uint16_t>, uint16_t>;

// The external-port choice of AddPortMapping for every kind of gateway. `try_map` asks the
// gateway for one external port and returns the port it mapped. The port mapped before for
// `protocol` and `internal_port` is asked first; then up to 3 ports drawn from 10000 to 65534 of
// `random`. The first success is recorded in `ports`; when all fail, the last error.
[[nodiscard]] base::Result<uint16_t> MapExternalPort(
    PortTable& ports, std::string_view protocol, uint16_t internal_port, base::Random& random,
    const std::function<base::Result<uint16_t>(uint16_t external)>& try_map);

// The process-wide source of external ports; thread-safe.
[[nodiscard]] base::Random& PortRandom();

}  // namespace p2p::internal::nat
