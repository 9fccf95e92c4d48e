/*
 * Tracks recent dial outcomes over UDP and over IPv6 and holds back public addresses of a kind
 * that hardly ever connects. FilterAddrs asks each relevant counter for its state and splits the
 * addresses into kept and black-holed; RecordResult feeds the outcomes back. A counter is Probing
 * until its window of N results is full, then Allowed or Blocked by the number of successes, and
 * while Blocked it still lets every N-th request through as a probe. Each counter guards its state
 * with its own lock.
 */
#include "p2p-stack/p2p/net/swarm/black_hole_detector.h"

#include <mutex>

#include <fmt/format.h>

#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::swarm {
namespace {

namespace ma = p2p::multiaddr;

const p2p::log::Logger& Log() {
  static const p2p::log::Logger& log = *new p2p::log::Logger("swarm2");
  return log;
}

bool IsUDPAddr(const ma::Multiaddr& addr) { return addr.HasProtocol(ma::kUdp); }
bool IsIPv6Addr(const ma::Multiaddr& addr) { return addr.HasProtocol(ma::kIp6); }

}  // namespace

std::string String(BlackHoleState state) {
  switch (state) {
    case BlackHoleState::Probing:
      return "Probing";
    case BlackHoleState::Allowed:
      return "Allowed";
    case BlackHoleState::Blocked:
      return "Blocked";
  }
  return fmt::format("Unknown {}", static_cast<int>(state));
}

base::Result<std::shared_ptr<BlackHoleSuccessCounter>> BlackHoleSuccessCounter::New(
    int n, int min_successes, std::string name) {
  // N is also the probing period: a request count modulo 0 has no meaning.
  if (n < 1) {
    return std::unexpected(base::Error(
        fmt::format("black hole success counter {}: N must be at least 1, got {}", name, n)));
  }
  return std::shared_ptr<BlackHoleSuccessCounter>(
      new BlackHoleSuccessCounter(n, min_successes, std::move(name)));
}

BlackHoleState BlackHoleSuccessCounter::HandleRequest() {
  std::lock_guard lock(mu_);
  ++requests_;
  if (state_ != BlackHoleState::Blocked) return state_;
  // Only the answer is Probing; state_ stays Blocked until a success is recorded. With N = 5 and 7
  // requests counted when blocking begins, requests 8 and 9 are blocked and request 10 is a probe.
  return requests_ % N_ == 0 ? BlackHoleState::Probing : BlackHoleState::Blocked;
}

void BlackHoleSuccessCounter::RecordResult(bool success) {
  std::lock_guard lock(mu_);
  // One success proves the path works again; the old failures no longer say anything.
  if (state_ == BlackHoleState::Blocked && success) {
    reset();
    return;
  }
  // successes_ must equal the number of true entries in the window. With N = 3 and a minimum of 1,
  // the window {true, false, false} is Allowed; one more failure pushes the true out, successes_
  // drops to 0 and the state becomes Blocked.
  if (success) ++successes_;
  dialResults_.push_back(success);
  if (static_cast<int>(dialResults_.size()) > N_) {
    if (dialResults_.front()) --successes_;
    dialResults_.pop_front();
  }
  updateState();
}

BlackHoleState BlackHoleSuccessCounter::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

BlackHoleInfo BlackHoleSuccessCounter::info() const {
  std::lock_guard lock(mu_);
  BlackHoleInfo out{.name = Name_, .state = state_};
  // Always between 1 and N: with N = 5 and 7 requests counted the result is 3, as request 10 is
  // the next probe.
  if (state_ == BlackHoleState::Blocked) out.nextRequestAllowedAfter = N_ - requests_ % N_;
  // An empty window would mean dividing by zero.
  if (!dialResults_.empty()) {
    out.successFraction =
        static_cast<double>(successes_) / static_cast<double>(dialResults_.size());
  }
  return out;
}

// The caller holds mu_. Since N is at least 1, the emptied window makes updateState choose
// Probing, so a full window is needed before blocking can return.
void BlackHoleSuccessCounter::reset() {
  successes_ = 0;
  dialResults_.clear();
  requests_ = 0;
  updateState();
}

void BlackHoleSuccessCounter::updateState() {
  BlackHoleState next = BlackHoleState::Allowed;
  // Too few results to judge, so even a run of failures does not block yet.
  if (static_cast<int>(dialResults_.size()) < N_) {
    next = BlackHoleState::Probing;
  } else if (successes_ < MinSuccesses_) {
    next = BlackHoleState::Blocked;
  }
  if (next == state_) return;
  Log().Debugf("{} blackHoleDetector state changed from {} to {}", Name_, String(state_),
               String(next));
  state_ = next;
}

std::pair<std::vector<ma::Multiaddr>, std::vector<ma::Multiaddr>> blackHoleDetector::FilterAddrs(
    std::span<const ma::Multiaddr> addrs) {
  bool has_udp = false;
  bool has_ipv6 = false;
  for (const ma::Multiaddr& addr : addrs) {
    // Addresses that are not public say nothing about the path to the internet, so they neither
    // count as requests nor get filtered.
    if (!ma::IsPublicAddr(addr)) continue;
    has_udp = has_udp || IsUDPAddr(addr);
    has_ipv6 = has_ipv6 || IsIPv6Addr(addr);
  }

  BlackHoleState udp_state = BlackHoleState::Allowed;
  // At most one request per kind and call, however many addresses match, and none if no address of
  // the kind is present; otherwise the probing rhythm would depend on the length of the list.
  if (udp_ && has_udp) {
    udp_state = getFilterState(*udp_);
    trackMetrics(*udp_);
  }
  BlackHoleState ipv6_state = BlackHoleState::Allowed;
  if (ipv6_ && has_ipv6) {
    ipv6_state = getFilterState(*ipv6_);
    trackMetrics(*ipv6_);
  }

  std::vector<ma::Multiaddr> kept;
  std::vector<ma::Multiaddr> black_holed;
  for (const ma::Multiaddr& addr : addrs) {
    const bool is_public = ma::IsPublicAddr(addr);
    const bool udp = is_public && IsUDPAddr(addr);
    const bool ipv6 = is_public && IsIPv6Addr(addr);
    // A probe of either kind goes out even when the other kind is blocked.
    const bool probing = (udp && udp_state == BlackHoleState::Probing) ||
                         (ipv6 && ipv6_state == BlackHoleState::Probing);
    const bool blocked = (udp && udp_state == BlackHoleState::Blocked) ||
                         (ipv6 && ipv6_state == BlackHoleState::Blocked);
    // A public IPv6 address over UDP is kept when UDP is Blocked but IPv6 is Probing, since
    // dropping it would lose the IPv6 probe.
    if (blocked && !probing) {
      black_holed.push_back(addr);
    } else {
      kept.push_back(addr);
    }
  }
  return {std::move(kept), std::move(black_holed)};
}

void blackHoleDetector::RecordResult(const ma::Multiaddr& addr, bool success) {
  if (readOnly_ || !ma::IsPublicAddr(addr)) return;
  // Not exclusive with the IPv6 branch: one result for a UDP address over IPv6 goes into both
  // counters.
  if (udp_ && IsUDPAddr(addr)) {
    udp_->RecordResult(success);
    trackMetrics(*udp_);
  }
  if (ipv6_ && IsIPv6Addr(addr)) {
    ipv6_->RecordResult(success);
    trackMetrics(*ipv6_);
  }
}

BlackHoleState blackHoleDetector::getFilterState(BlackHoleSuccessCounter& counter) {
  // Read-only: another component owns the counters; do not probe on their behalf.
  if (readOnly_) {
    // Probing is reported as Blocked here, and State() leaves the request count untouched.
    return counter.State() == BlackHoleState::Allowed ? BlackHoleState::Allowed
                                                      : BlackHoleState::Blocked;
  }
  return counter.HandleRequest();
}

void blackHoleDetector::trackMetrics(const BlackHoleSuccessCounter& counter) {
  if (readOnly_ || !mt_) return;
  // info() copies all values under one lock, so the state and the numbers reported belong
  // together.
  const BlackHoleInfo info = counter.info();
  mt_->UpdatedBlackHoleSuccessCounter(info.name, info.state, info.nextRequestAllowedAfter,
                                      info.successFraction);
}

}  // namespace p2p::swarm
