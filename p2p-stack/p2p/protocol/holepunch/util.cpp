/*
 * Helpers for hole punching: they tell relayed addresses and connections from direct ones, convert
 * addresses to and from the bytes of the protocol message, and make the punching connect itself.
 * They keep no state of their own.
 */
#include "p2p-stack/p2p/protocol/holepunch/util.h"

#include <fmt/format.h>

#include "p2p-stack/core/network/context.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/protocol/holepunch/log.h"

namespace p2p::holepunch {

bool isRelayAddress(const multiaddr::Multiaddr& a) { return a.HasProtocol(multiaddr::kP2PCircuit); }

std::vector<multiaddr::Multiaddr> removeRelayAddrs(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<multiaddr::Multiaddr> out;
  for (const multiaddr::Multiaddr& a : addrs) {
    if (!isRelayAddress(a)) out.push_back(a);
  }
  return out;
}

std::vector<multiaddr::Multiaddr> addrsFromBytes(
    const google::protobuf::RepeatedPtrField<std::string>& bytes) {
  std::vector<multiaddr::Multiaddr> out;
  out.reserve(bytes.size());
  for (const std::string& b : bytes) {
    auto a = multiaddr::Multiaddr::FromBytes(
        base::ByteSpan(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    // An entry that does not parse is skipped without an error, so one bad address does not cost
    // the others. The result can be shorter than the input, or empty.
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

void addrsToBytes(const std::vector<multiaddr::Multiaddr>& addrs, ::holepunch::pb::HolePunch& msg) {
  for (const multiaddr::Multiaddr& a : addrs) {
    base::Bytes b = a.Bytes();
    // Appends, so addresses already in msg stay.
    msg.add_obsaddrs(std::string(b.begin(), b.end()));
  }
}

std::vector<std::string> addrStrings(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const multiaddr::Multiaddr& a : addrs) out.push_back(a.String());
  return out;
}

std::shared_ptr<network::Conn> getDirectConnection(const host::Host& h, const peer::ID& p) {
  // Returns the first connection whose remote address is not relayed; a peer reached only through
  // relays gives nullptr, like one with no connection.
  for (const std::shared_ptr<network::Conn>& c : h.Network()->ConnsToPeer(p)) {
    if (!isRelayAddress(c->RemoteMultiaddr())) return c;
  }
  return nullptr;
}

base::Result<void> holePunchConnect(const base::Context& ctx, host::Host& h, const peer::ID& p,
                                    const std::vector<multiaddr::Multiaddr>& addrs,
                                    bool is_client) {
  // Connect has no parameters for these wishes, so they travel in the context: a simultaneous
  // connect in the role is_client gives, and a direct dial even if a relayed connection to the
  // peer exists.
  const base::Context punch = network::WithForceDirectDial(
      network::WithSimultaneousConnect(ctx, is_client, "hole-punching"), "hole-punching");
  kLog.Debug("holepunchConnect",
             {{"host", h.ID().String()},
              {"peer", p.String()},
              {"addrs", fmt::format("{}", fmt::join(addrStrings(addrs), " "))}});
  // Makes a single attempt and hands a failure back unchanged. Success carries no connection;
  // getDirectConnection can look it up.
  if (auto r = h.Connect(punch, peer::AddrInfo{.ID = p, .Addrs = addrs}); !r) {
    kLog.Debug("hole punch attempt with peer failed",
               {{"peer ID", p.String()}, {"error", r.error().Message()}});
    return r;
  }
  kLog.Debug("hole punch successful");
  return {};
}

}  // namespace p2p::holepunch
