#pragma once

#include <memory>
#include <string>

#include "p2p-stack/p2p/net/nat/internal/nat/description.h"
#include "p2p-stack/p2p/net/nat/internal/nat/nat.h"
#include "p2p-stack/p2p/net/nat/internal/nat/soap.h"

namespace p2p::internal::nat {

// A UPnP gateway: one WAN connection service of a root device. `location` is the URL the
// description came from; the device's address is its host.
class upnp_NAT final : public NAT {
 public:
  upnp_NAT(ServiceClient c, std::string typ, RootDevice root_device, HTTPURL location,
           base::Random& random = PortRandom())
      : c_(std::move(c)),
        typ_(std::move(typ)),
        rootDevice_(std::move(root_device)),
        location_(std::move(location)),
        random_(random) {}

  base::Result<uint16_t> AddPortMapping(const base::Context& ctx, std::string_view protocol,
                                        uint16_t internal_port, std::string_view description,
                                        base::Duration lifetime) override;
  // Only a port this gateway mapped is deleted; any other internal port succeeds at once.
  base::Result<void> DeletePortMapping(const base::Context& ctx, std::string_view protocol,
                                       uint16_t internal_port) override;
  base::Result<base::Endpoint> GetDeviceAddress() override;
  // "no external address" when the answer is no IP address.
  base::Result<base::Endpoint> GetExternalAddress() override;
  base::Result<base::Endpoint> GetInternalAddress() override;
  std::string Type() const override { return typ_; }

 private:
  ServiceClient c_;
  PortTable ports_;
  std::string typ_;
  RootDevice rootDevice_;
  HTTPURL location_;
  base::Random& random_;
};

// "TCP" or "UDP".
[[nodiscard]] std::string UpperProtocol(std::string_view protocol);

}  // namespace p2p::internal::nat
