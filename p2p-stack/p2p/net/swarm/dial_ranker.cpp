/*
 * Turns a peer's addresses into a dial schedule. DefaultDialRanker splits them into private,
 * public, relayed and remaining ones; getAddrDelay orders each of the first three groups by score
 * and spaces it out, and the remaining ones follow the last entry. Delays count from a common
 * start, so private and public dials overlap in time although their entries stand one group after
 * the other.
 */
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::swarm {
namespace {

namespace ma = p2p::multiaddr;
using namespace std::chrono_literals;

constexpr base::Duration kPrivateTCPDelay = 30ms;
constexpr base::Duration kPrivateQUICDelay = 30ms;
constexpr base::Duration kPrivateOtherDelay = 100ms;
constexpr base::Duration kPublicTCPDelay = 250ms;
constexpr base::Duration kPublicQUICDelay = 250ms;
constexpr base::Duration kPublicOtherDelay = 1s;
constexpr base::Duration kRelayDelay = 500ms;
constexpr base::Duration kRemainingAddrDelay = 1s;

// The port of the first component with `code`; 0 when it is missing or does not parse.
int Port(const ma::Multiaddr& addr, int code) {
  auto value = addr.ValueForProtocol(code);
  if (!value) return 0;
  int port = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
  // A leftover character or a value too large for int also gives 0, so the address still gets a
  // score.
  if (ec != std::errc() || end != value->data() + value->size()) return 0;
  return port;
}

bool IsTCPAddr(const ma::Multiaddr& addr) { return addr.HasProtocol(ma::kTcp); }

// The first position at or after `from` whose address satisfies `pred`; addrs.size() for none.
template <typename Pred>
size_t FindFrom(const std::vector<ma::Multiaddr>& addrs, size_t from, Pred pred) {
  for (size_t i = from; i < addrs.size(); ++i) {
    if (pred(addrs[i])) return i;
  }
  return addrs.size();
}

// Moves the address at `from` to `to` (to < from), shifting the ones between back by one.
void MoveForward(std::vector<ma::Multiaddr>& addrs, size_t from, size_t to) {
  // With [A, B, C], `from` 2 and `to` 1, the result is [A, C, B].
  std::rotate(addrs.begin() + static_cast<std::ptrdiff_t>(to),
              addrs.begin() + static_cast<std::ptrdiff_t>(from),
              addrs.begin() + static_cast<std::ptrdiff_t>(from + 1));
}

void Append(std::vector<network::AddrDelay>& out, std::vector<network::AddrDelay> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

bool isQUICAddr(const ma::Multiaddr& addr) {
  return addr.HasProtocol(ma::kQuic) || addr.HasProtocol(ma::kQuicV1);
}

int score(const ma::Multiaddr& addr) {
  // The weights are wider than the largest port, 65535, so a port only decides between addresses
  // of equal weight. Port 4001 over QUIC v1 scores 4001 on IPv6 and 262144 + 4001 = 266145 on
  // IPv4.
  const int ip4_weight = addr.HasProtocol(ma::kIp4) ? 1 << 18 : 0;
  // Tested before the QUIC codes, because an address like /udp/1/quic-v1/webtransport contains
  // kQuicV1 too and would get its lower score.
  if (addr.HasProtocol(ma::kWebTransport)) return ip4_weight + (1 << 19) + Port(addr, ma::kUdp);
  if (addr.HasProtocol(ma::kQuic)) return ip4_weight + (1 << 17) + Port(addr, ma::kUdp);
  if (addr.HasProtocol(ma::kQuicV1)) return ip4_weight + Port(addr, ma::kUdp);
  if (addr.HasProtocol(ma::kTcp)) return ip4_weight + (1 << 20) + Port(addr, ma::kTcp);
  if (addr.HasProtocol(ma::kWebRtcDirect)) return 1 << 21;
  return 1 << 30;
}

std::vector<network::AddrDelay> getAddrDelay(std::vector<ma::Multiaddr>& addrs,
                                             base::Duration tcp_delay, base::Duration quic_delay,
                                             base::Duration other_delay, base::Duration offset) {
  std::vector<network::AddrDelay> result;
  if (addrs.empty()) return result;
  std::sort(addrs.begin(), addrs.end(),
            [](const ma::Multiaddr& a, const ma::Multiaddr& b) { return score(a) < score(b); });

  // A broken IPv6 path must not hold up the first IPv4 attempt of the same transport.
  bool quic_happy_eyeballs = false;
  size_t tcp_search_start = 0;
  if (isQUICAddr(addrs[0]) && addrs[0].HasProtocol(ma::kIp6)) {
    const size_t j = FindFrom(
        addrs, 1, [](const ma::Multiaddr& a) { return isQUICAddr(a) && a.HasProtocol(ma::kIp4); });
    if (j < addrs.size()) {
      MoveForward(addrs, j, 1);
      quic_happy_eyeballs = true;
      // The sort puts QUIC scores below TCP scores, so the addresses up to j need not be searched
      // for TCP.
      tcp_search_start = j + 1;
    }
  }

  const size_t first_tcp = FindFrom(addrs, tcp_search_start, IsTCPAddr);
  bool tcp_happy_eyeballs = false;
  if (first_tcp < addrs.size() && addrs[first_tcp].HasProtocol(ma::kIp6)) {
    const size_t j = FindFrom(addrs, first_tcp + 1, [](const ma::Multiaddr& a) {
      return IsTCPAddr(a) && a.HasProtocol(ma::kIp4);
    });
    if (j < addrs.size()) {
      MoveForward(addrs, j, first_tcp + 1);
      tcp_happy_eyeballs = true;
    }
  }

  base::Duration last_quic_or_tcp_delay{};
  base::Duration tcp_start_delay{};
  result.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    base::Duration delay{};
    // With an IPv4 address moved up, the first two QUIC addresses start at 0 and quic_delay and
    // the rest together at twice that. Otherwise all after the first start at quic_delay.
    if (isQUICAddr(addrs[i])) {
      if (i == 1) {
        delay = quic_delay;
      } else if (i > 1) {
        delay = quic_happy_eyeballs ? 2 * quic_delay : quic_delay;
      }
      last_quic_or_tcp_delay = delay;
      // TCP starts tcp_delay after the latest QUIC address: with QUIC at 0 and 250 ms, the first
      // TCP address gets 250 + 250 = 500 ms. Without QUIC this stays 0.
      tcp_start_delay = delay + tcp_delay;
    } else if (IsTCPAddr(addrs[i])) {
      // Counted from the first TCP address, since QUIC ones may stand before it.
      if (i == first_tcp + 1) {
        delay = tcp_delay;
      } else if (i > first_tcp + 1) {
        delay = tcp_happy_eyeballs ? 2 * tcp_delay : tcp_delay;
      }
      delay += tcp_start_delay;
      last_quic_or_tcp_delay = delay;
    } else {
      // Without QUIC or TCP the base is 0, so a lone public WebRTC address still waits 1 s.
      delay = last_quic_or_tcp_delay + other_delay;
    }
    result.push_back({.Addr = addrs[i], .Delay = offset + delay});
  }
  return result;
}

std::vector<network::AddrDelay> DefaultDialRanker(std::span<const ma::Multiaddr> addrs) {
  std::vector<ma::Multiaddr> relay;
  std::vector<ma::Multiaddr> private_addrs;
  std::vector<ma::Multiaddr> public_addrs;
  std::vector<ma::Multiaddr> remaining;
  for (const ma::Multiaddr& addr : addrs) {
    // Tested first, because a relayed address usually contains an IP as well and would otherwise
    // land in the private or public group.
    if (addr.HasProtocol(ma::kP2PCircuit)) {
      relay.push_back(addr);
    } else if (ma::IsPrivateAddr(addr)) {
      private_addrs.push_back(addr);
    } else if (addr.HasProtocol(ma::kIp4) || addr.HasProtocol(ma::kIp6)) {
      public_addrs.push_back(addr);
    } else {
      remaining.push_back(addr);
    }
  }
  // A direct public path is cheaper than a relay: give it a head start.
  const base::Duration relay_offset = public_addrs.empty() ? base::Duration{} : kRelayDelay;

  std::vector<network::AddrDelay> result =
      getAddrDelay(private_addrs, kPrivateTCPDelay, kPrivateQUICDelay, kPrivateOtherDelay, {});
  Append(result,
         getAddrDelay(public_addrs, kPublicTCPDelay, kPublicQUICDelay, kPublicOtherDelay, {}));
  Append(result,
         getAddrDelay(relay, kPublicTCPDelay, kPublicQUICDelay, kPublicOtherDelay, relay_offset));
  // The delay of the last entry, not the largest: that is the order the worker walks.
  const base::Duration remaining_base = result.empty() ? base::Duration{} : result.back().Delay;
  for (ma::Multiaddr& addr : remaining) {
    result.push_back({.Addr = std::move(addr), .Delay = remaining_base + kRemainingAddrDelay});
  }
  return result;
}

std::vector<network::AddrDelay> NoDelayDialRanker(std::span<const ma::Multiaddr> addrs) {
  // getAddrDelay sorts in place and the caller's span is const, hence the copy. With zero delays
  // the IPv4 addresses are still moved up.
  std::vector<ma::Multiaddr> copy(addrs.begin(), addrs.end());
  return getAddrDelay(copy, {}, {}, {}, {});
}

}  // namespace p2p::swarm
