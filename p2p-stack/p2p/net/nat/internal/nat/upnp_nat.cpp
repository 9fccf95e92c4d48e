/*
 * Carries out the mapping operations as SOAP calls through c_. Adding first derives the local
 * address to forward to from the gateway's own address, then hands MapExternalPort a callback that
 * requests one external port. ports_, keyed by protocol and internal port, is passed along there
 * and tells DeletePortMapping which external port to remove.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/upnp_nat.h"

#include <chrono>

#include "p2p-stack/p2p/net/nat/internal/nat/interfaces.h"

namespace p2p::internal::nat {

// Anything but "tcp" becomes "UDP", so the callers run CheckProtocol first.
std::string UpperProtocol(std::string_view protocol) { return protocol == "tcp" ? "TCP" : "UDP"; }

base::Result<uint16_t> upnp_NAT::AddPortMapping(const base::Context& ctx, std::string_view protocol,
                                                uint16_t internal_port,
                                                std::string_view description,
                                                base::Duration lifetime) {
  if (auto r = CheckProtocol(protocol); !r) return std::unexpected(r.error());
  auto internal = GetInternalAddress();
  if (!internal) return std::unexpected(internal.error());
  // Taken once, before the callback, so however many ports are tried they share a single deadline.
  const base::Time deadline = OperationDeadline(ctx);
  // Fractions of a second are cut off: 90.5 s is requested as 90.
  const auto seconds =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
  const std::string proto = UpperProtocol(protocol);
  const std::string client = internal->IPString();
  return MapExternalPort(ports_, protocol, internal_port, random_,
                         [&](uint16_t external) -> base::Result<uint16_t> {
                           auto r = c_.AddPortMapping(ctx, "", external, proto, internal_port,
                                                      client, true, description, seconds, deadline);
                           if (!r) return std::unexpected(r.error());
                           return external;
                         });
}

base::Result<void> upnp_NAT::DeletePortMapping(const base::Context& ctx, std::string_view protocol,
                                               uint16_t internal_port) {
  if (auto r = CheckProtocol(protocol); !r) return std::unexpected(r.error());
  auto it = ports_.find({std::string(protocol), internal_port});
  // An unknown or zero entry means there is nothing to remove: success, without asking the
  // gateway.
  if (it == ports_.end() || it->second == 0) return {};
  const uint16_t external = it->second;
  // The entry goes before the call, so a failed delete does not restore it and a repeated one
  // returns success at once.
  ports_.erase(it);
  return c_.DeletePortMapping(ctx, "", external, UpperProtocol(protocol), OperationDeadline(ctx));
}

base::Result<base::Endpoint> upnp_NAT::GetDeviceAddress() {
  // The description's base URL when it names one, else the URL it came from.
  HTTPURL base = location_;
  if (!rootDevice_.urlBase.empty()) {
    auto parsed = ParseHTTPURL(rootDevice_.urlBase);
    if (!parsed) return std::unexpected(parsed.error());
    base = *parsed;
  }
  if (base.endpoint.Family() != AF_INET) {
    return std::unexpected(base::Error("device address is not IPv4"));
  }
  // Port 0, as only the address matters here.
  return *base::Endpoint::FromBytes(base.endpoint.IPBytes(), 0);
}

base::Result<base::Endpoint> upnp_NAT::GetExternalAddress() {
  // There is no caller's context to pass, so only the operation deadline bounds this call.
  auto text = c_.GetExternalIPAddress(base::Background(), OperationDeadline(base::Background()));
  if (!text) return std::unexpected(text.error());
  auto ip = base::Endpoint::FromIP(*text, 0);
  // Text that does not parse as an IP address is reported as having none.
  if (!ip) return std::unexpected(base::Error("no external address"));
  return *ip;
}

base::Result<base::Endpoint> upnp_NAT::GetInternalAddress() {
  auto device = GetDeviceAddress();
  if (!device) return std::unexpected(device.error());
  return InternalAddressFor(*device);
}

}  // namespace p2p::internal::nat
