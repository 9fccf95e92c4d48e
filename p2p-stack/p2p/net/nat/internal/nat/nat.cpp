/*
 * Does the gateway-independent part of port mapping: checking the protocol, bounding an
 * operation's time, reporting a fruitless discovery and choosing external ports. MapExternalPort
 * picks the ports and leaves each request to the caller's try_map. The caller's PortTable carries
 * successful choices from one call to the next.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/nat.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"

namespace p2p::internal::nat {
namespace {

constexpr uint16_t kMinRandomPort = 10000;
constexpr uint16_t kMaxRandomPort = 65534;
constexpr int kRandomTries = 3;

}  // namespace

base::Error ErrNoNATFound::ToError() const {
  std::string texts;
  for (size_t i = 0; i < Errs.size(); ++i) texts += (i ? "; " : "") + Errs[i].Message();
  return base::Error::WithCauses(*this, fmt::format("no NAT found: [{}]", texts), Errs);
}

base::Result<void> CheckProtocol(std::string_view protocol) {
  if (protocol == "tcp" || protocol == "udp") return {};
  return std::unexpected(base::Error(fmt::format("invalid protocol: {}", protocol)));
}

base::Time OperationDeadline(const base::Context& ctx) {
  const base::Time limit = base::RealClock().Now() + kOperationLimit;
  const auto deadline = ctx.Deadline();
  return deadline ? std::min(*deadline, limit) : limit;
}

base::Result<uint16_t> MapExternalPort(
    PortTable& ports, std::string_view protocol, uint16_t internal_port, base::Random& random,
    const std::function<base::Result<uint16_t>(uint16_t external)>& try_map) {
  const PortTable::key_type key{std::string(protocol), internal_port};
  if (auto it = ports.find(key); it != ports.end() && it->second > 0) {
    // A refusal here is not returned: the random tries follow, and only their last error reaches
    // the caller.
    if (auto mapped = try_map(it->second)) return *mapped;
  }
  base::Error last("no port tried");
  for (int i = 0; i < kRandomTries; ++i) {
    // Uint64n(55535) gives 0 to 55534, so the port runs from 10000 to 65534; without the + 1 the
    // top port would never be drawn.
    const auto external =
        static_cast<uint16_t>(kMinRandomPort + random.Uint64n(kMaxRandomPort - kMinRandomPort + 1));
    auto mapped = try_map(external);
    if (mapped) {
      ports[key] = *mapped;
      return *mapped;
    }
    last = std::move(mapped).error();
  }
  return std::unexpected(std::move(last));
}

base::Random& PortRandom() { return base::PseudoRandomSource(); }

}  // namespace p2p::internal::nat
