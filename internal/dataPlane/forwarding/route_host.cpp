/*
 * Carries out the route loops' host operations on the real system by passing each call to netlink,
 * the network helpers, the TUN or the resolver file. KernelHost holds just a TUN reference and a
 * link name, both const, and keeps no results between calls.
 */
#include "internal/dataPlane/forwarding/route_host.h"

#include <utility>

#include "base/netlink/rtnetlink.h"
#include "internal/dataPlane/forwarding/default_route.h"
#include "internal/dataPlane/tool/host_files.h"
#include "internal/network/address.h"
#include "internal/network/wan.h"

namespace zerla::forwarding {

namespace {

class KernelHost final : public RouteHost {
 public:
  KernelHost(const tun::TUN& tun, std::string link_name)
      : tun_(tun), link_name_(std::move(link_name)) {}

  base::Result<void> FindLink(std::string_view name) override {
    auto link = netlink::LinkByName(name);
    if (!link) return std::unexpected(link.error());
    // Only the link's existence matters here, so the link found is dropped.
    return {};
  }
  base::Result<std::string> HighestPriorityWAN() override {
    return network::GetHighestPriorityWAN();
  }
  base::Result<std::string> Ipv4Addr(std::string_view iface) override {
    return network::GetInterfaceIpv4Addr(iface);
  }
  base::Result<void> SetRoute(std::string_view action,
                              std::span<const std::string> subnets) override {
    return tun_.SetRoute(action, subnets, /*move=*/false);
  }
  base::Result<void> SetupDefaultRoute(std::string_view action) override {
    // Looking the link up each time picks up a link recreated under the same name.
    auto link = netlink::LinkByName(link_name_);
    if (!link) return std::unexpected(link.error());
    // The qualification is needed: the bare name would find this member function instead.
    return forwarding::SetupDefaultRoute(tun_, *link, action);
  }
  base::Result<void> SetResolver(std::string_view dns) override {
    return tool::ModifyReslovConf(dns);
  }

 private:
  const tun::TUN& tun_;
  const std::string link_name_;
};

}  // namespace

std::unique_ptr<RouteHost> KernelRouteHost(const tun::TUN& tun, std::string link_name) {
  return std::make_unique<KernelHost>(tun, std::move(link_name));
}

}  // namespace zerla::forwarding
