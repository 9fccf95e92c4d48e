/*
 * Ranks, trims and filters address lists by the reach of an address and by its transport. Trimming
 * folds both into one integer, sorts by it and cuts the result to a byte budget. The two filters
 * look at the connection instead: what we announce depends on both of its ends, what we accept
 * from a peer on the remote end alone. No state is shared, and only trimming ever changes the
 * order of a list.
 */
#include "p2p-stack/p2p/protocol/identify/addrs.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::identify {
namespace {

// The transport weight of an address: its last transport component before any p2p part.
int TransportWeight(const multiaddr::Multiaddr& a) {
  int weight = 0;
  for (const auto& c : a.Components()) {
    switch (c.Code()) {
      case multiaddr::kQuicV1:
        weight = 5;
        break;
      case multiaddr::kTcp:
        weight = 4;
        break;
      case multiaddr::kWss:
        weight = 3;
        break;
      case multiaddr::kWebTransport:
        weight = 2;
        break;
      case multiaddr::kWebRtcDirect:
        weight = 1;
        break;
      case multiaddr::kP2P:
        // Whatever follows the peer ID is ignored, so a relay address counts with the transport
        // that reaches the relay. Before that point a later match overwrites an earlier one:
        // /tcp/1/wss ends at 3, not 4.
        return weight;
      default:
        break;
    }
  }
  return weight;
}

// The class part outweighs any transport part, which is at most 1 << 5 = 32. Public QUIC scores
// 4096 + 32 = 4128, private TCP 2048 + 16 = 2064 and loopback QUIC just 32.
int Score(const multiaddr::Multiaddr& a) {
  int score = 0;
  if (multiaddr::IsPublicAddr(a)) {
    score = 4096;
  } else if (!multiaddr::IsIPLoopback(a)) {
    score = 2048;
  }
  return score + (1 << TransportWeight(a));
}

}  // namespace

std::vector<multiaddr::Multiaddr> trimHostAddrList(std::vector<multiaddr::Multiaddr> addrs,
                                                   size_t max_size) {
  size_t total = 0;
  for (const auto& a : addrs) total += a.Bytes().size();
  if (total <= max_size) return addrs;

  std::vector<std::pair<int, multiaddr::Multiaddr>> scored;
  scored.reserve(addrs.size());
  // The move takes place inside emplace_back, after Score has read the address, whichever argument
  // is evaluated first.
  for (auto& a : addrs) scored.emplace_back(Score(a), std::move(a));
  std::ranges::stable_sort(scored, std::greater<>{}, &std::pair<int, multiaddr::Multiaddr>::first);
  std::vector<multiaddr::Multiaddr> kept;
  size_t size = 0;
  for (auto& [score, a] : scored) {
    size += a.Bytes().size();
    if (size > max_size) break;
    kept.push_back(std::move(a));
  }
  return kept;
}

bool HasConsistentTransport(const multiaddr::Multiaddr& a,
                            std::span<const multiaddr::Multiaddr> addrs) {
  const auto codes = a.Components();
  return std::ranges::any_of(addrs, [&](const multiaddr::Multiaddr& other) {
    // The lengths have to agree as well, so /ip4/udp does not match /ip4/udp/quic-v1.
    return std::ranges::equal(codes, other.Components(), {}, &multiaddr::Component::Code,
                              &multiaddr::Component::Code);
  });
}

std::vector<multiaddr::Multiaddr> listenAddrsFor(std::span<const multiaddr::Multiaddr> addrs,
                                                 const multiaddr::Multiaddr& local,
                                                 const multiaddr::Multiaddr& remote) {
  const bool over_loopback = multiaddr::IsIPLoopback(local) || multiaddr::IsIPLoopback(remote);
  std::vector<multiaddr::Multiaddr> out;
  for (const auto& a : addrs) {
    if (over_loopback || !multiaddr::IsIPLoopback(a)) out.push_back(a);
  }
  return out;
}

std::vector<multiaddr::Multiaddr> filterAddrs(std::vector<multiaddr::Multiaddr> addrs,
                                              const multiaddr::Multiaddr& remote) {
  // Tested first, so that a loopback remote never reaches the two rules below, however they would
  // class it.
  if (multiaddr::IsIPLoopback(remote)) return addrs;
  if (multiaddr::IsPrivateAddr(remote)) {
    std::erase_if(addrs, [](const auto& a) { return multiaddr::IsIPLoopback(a); });
  } else if (multiaddr::IsPublicAddr(remote)) {
    std::erase_if(addrs, [](const auto& a) { return !multiaddr::IsPublicAddr(a); });
  }
  return addrs;
}

}  // namespace p2p::identify
