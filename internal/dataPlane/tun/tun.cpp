/*
 * Opens a TUN device and changes its MTU, addresses and link state over netlink. New opens the
 * device first, then runs the options, which are closures calling back into the TUN setters, and
 * last relaxes reverse-path filtering. The device lives as long as the descriptor inside Iface. No
 * link index is kept: it is looked up by name on each call. UpdateTunAddr ends in SetRoute, which
 * takes the routes belonging to the new address into the tunnel table.
 */
#include "internal/dataPlane/tun/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs_root.h"
#include "base/netlink/rtnetlink.h"
#include "base/netlink/rtnetlink_write.h"
#include "internal/network/cidr.h"

namespace zerla::tun {

namespace {

base::Result<Interface> OpenDevice(std::string_view name) {
  // IFNAMSIZ counts the terminating NUL, so a name has at most 15 characters; the zeroed request
  // then keeps its terminator after the memcpy.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return std::unexpected(base::Error(fmt::format("invalid TUN device name \"{}\"", name)));
  }
  // The kernel's device node, not a file of the system's tree: never below a moved root.
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), "open /dev/net/tun"));
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  // Without IFF_NO_PI each packet would start with four extra bytes, and readers that expect the
  // IP version in the first byte would misread it.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return std::unexpected(
        base::Wrap(base::Errno(errno), fmt::format("create TUN device \"{}\"", name)));
  }
  // The name comes from the request because the kernel writes the final one back: a pattern such
  // as "tun%d" returns as "tun0".
  return Interface(std::move(fd), request.ifr_name);
}

// Loose reverse-path filtering: packets from the tunnel have sources the host routes elsewhere.
void SetLooseReversePath(const std::string& name) {
  const std::string path = base::Path(fmt::format("/proc/sys/net/ipv4/conf/{}/rp_filter", name));
  // On procfs the entry comes with the device, so O_CREAT matters only below a moved root, where
  // the path is an ordinary file.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd) (void)!::write(fd.get(), "2", 1);
}

netlink::Address AddressOn(int index, const network::Cidr& cidr) {
  netlink::Address address;
  address.index = index;
  address.family = static_cast<uint8_t>(cidr.family);
  address.prefix_len = cidr.prefix_len;
  address.address = cidr.ip;
  return address;
}

}  // namespace

Option WithMTU(int mtu) {
  return [mtu](TUN& tun) { return tun.setMTU(mtu); };
}

Option WithAddress(std::string cidr) {
  // The closure owns the text, so the option may outlive the caller's string.
  return [cidr = std::move(cidr)](TUN& tun) { return tun.setAddress(cidr); };
}

Opened New(std::string_view name, std::span<const Option> options) {
  auto iface = OpenDevice(name);
  if (!iface) return Opened{.tun = std::nullopt, .result = std::unexpected(iface.error())};
  Opened opened{.tun = TUN{.Iface = std::move(*iface), .MTU = 0, .Src = {}, .Dst = {}},
                .result = {}};
  // A failed option is only recorded: the device stays open and the filter below is still set.
  opened.result = opened.tun->Apply(options);
  SetLooseReversePath(opened.tun->Iface.Name());
  return opened;
}

base::Result<void> TUN::Apply(std::span<const Option> options) {
  for (const Option& option : options) {
    if (auto applied = option(*this); !applied) return applied;
  }
  return {};
}

base::Result<void> TUN::setMTU(int mtu) const {
  auto link = netlink::LinkByName(Iface.Name());
  if (!link) return std::unexpected(link.error());
  return netlink::SetLinkMTU(link->index, static_cast<uint32_t>(mtu));
}

base::Result<void> TUN::setAddress(std::string_view cidr) const {
  auto parsed = network::ParseCIDR(cidr);
  if (!parsed) return std::unexpected(parsed.error());
  auto link = netlink::LinkByName(Iface.Name());
  if (!link) return std::unexpected(link.error());
  return netlink::AddAddress(AddressOn(link->index, *parsed));
}

base::Result<void> TUN::Up() const {
  auto link = netlink::LinkByName(Iface.Name());
  if (!link) return std::unexpected(link.error());
  return netlink::SetLinkUp(link->index);
}

base::Result<void> TUN::Down() const {
  auto link = netlink::LinkByName(Iface.Name());
  if (!link) return std::unexpected(link.error());
  // Taking the link down makes the kernel drop the IPv4 routes through it, those in kTunnelTable
  // included, so they have to be set again after the next Up.
  return netlink::SetLinkDown(link->index);
}

// `name` need not be this object's device, and the descriptor in Iface stays open either way.
base::Result<void> TUN::Delete(std::string_view name) const {
  auto link = netlink::LinkByName(name);
  if (!link) return std::unexpected(link.error());
  return netlink::DeleteLink(link->index);
}

base::Result<void> TUN::UpdateTunAddr(std::string_view name, std::string_view old_cidr,
                                      std::string_view new_cidr) const {
  auto link = netlink::LinkByName(name);
  if (!link) {
    return std::unexpected(
        base::Error(fmt::format("failed to get link by tun name: {}", link.error().Message())));
  }
  // Removing the old address is best effort: one that is already gone does not keep the new one
  // from being added.
  if (auto old_address = network::ParseCIDR(old_cidr)) {
    (void)netlink::DeleteAddress(AddressOn(link->index, *old_address));
  }
  auto new_address = network::ParseCIDR(new_cidr);
  if (!new_address) {
    return std::unexpected(base::Error(
        fmt::format("failed to parse new tun ip address: {}", new_address.error().Message())));
  }
  if (auto added = netlink::AddAddress(AddressOn(link->index, *new_address)); !added) {
    return std::unexpected(
        base::Error(fmt::format("failed to add tun ip address: {}", added.error().Message())));
  }
  if (auto moved = SetRoute("add", {}, /*move=*/true); !moved) {
    return std::unexpected(
        base::Error(fmt::format("error setting route rule: {}", moved.error().Message())));
  }
  return {};
}

}  // namespace zerla::tun
