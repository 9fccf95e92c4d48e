/*
 * Creates the user-space stack for a tunnel address and hands out HTTP clients that dial through
 * it.
 */
#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"

#include <fmt/format.h>

namespace zerla::userspaceNetwork {

util::HTTPClient UserspaceTUN::HTTPClient(base::Duration timeout) const {
  return util::HTTPClient(timeout, Iface->Dialer());
}

base::Result<std::shared_ptr<UserspaceTUN>> New(std::string_view /*name*/, std::string_view address,
                                                int mtu) {
  const std::string ip(address.substr(0, address.find('/')));
  if (!tcpip::ParseIpv4(ip)) {
    return std::unexpected(base::Error(fmt::format("ParseAddr({:?}): invalid IPv4 address", ip)));
  }
  tcpip::Options options;
  options.local_addresses = {ip};
  options.dns_servers = {"8.8.8.8"};
  options.mtu = mtu;
  auto stack = tcpip::Stack::Create(std::move(options));
  if (!stack) return std::unexpected(std::move(stack).error());
  return std::make_shared<UserspaceTUN>(std::move(*stack), mtu, std::string(address));
}

}  // namespace zerla::userspaceNetwork
