/*
 * Builds the function that strips a node's own tunnel IP from its address list, fetching the
 * tunnel text once per call and comparing it with each address's IPv4 part.
 */
#include "internal/dataPlane/p2p/tunnel_address_filter.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p-stack/multiaddr/protocol.h"

namespace zerla::p2p {

::p2p::basic::AddrsFactory TunnelAddressFilter(std::function<std::string()> tunnel_address) {
  return
      [tunnel_address = std::move(tunnel_address)](std::vector<::p2p::multiaddr::Multiaddr> addrs) {
        // Kept in a local because tunnel_ip is a view into it. Text without a '/' is compared
        // whole.
        const std::string tunnel = tunnel_address();
        // The whole IP, not a part of the text: 10.0.0.1 is another host than 10.0.0.12.
        const std::string_view tunnel_ip = std::string_view(tunnel).substr(0, tunnel.find('/'));
        std::erase_if(addrs, [&](const ::p2p::multiaddr::Multiaddr& addr) {
          auto ip = addr.ValueForProtocol(::p2p::multiaddr::kIp4);
          return ip && *ip == tunnel_ip;
        });
        return addrs;
      };
}

}  // namespace zerla::p2p
