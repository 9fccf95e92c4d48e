#pragma once

// Black-hole detection. Some networks silently drop all UDP or all IPv6 traffic; dials to such
// addresses then only run into their time-outs. A success counter watches the outcomes of the
// last N dials of one kind, and once too few succeeded the detector removes that kind of public
// address from the dial lists, except for one probing request in every N.
// Threading: counters and the detector are shared by every dial worker and dialling task of a
// swarm; all members are thread-safe and never block beyond a short lock.

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/net/swarm/metrics_tracer.h"

namespace p2p::swarm {

enum class BlackHoleState : int { Probing = 0, Allowed = 1, Blocked = 2 };

// "Probing", "Allowed", "Blocked"; "Unknown 7" for a value outside the enumeration.
[[nodiscard]] std::string String(BlackHoleState state);

struct BlackHoleInfo {
  std::string name;
  BlackHoleState state = BlackHoleState::Probing;
  // While blocked, the requests still to come before the next probe; else 0.
  int nextRequestAllowedAfter = 0;
  // Successes among the outcomes in the window; 0 for an empty window.
  double successFraction = 0;
};

class BlackHoleSuccessCounter {
 public:
  // `n` is the window length and the probing period, at least 1; `min_successes` the successes
  // a full window needs to allow dials; `name` labels logs and metrics.
  [[nodiscard]] static base::Result<std::shared_ptr<BlackHoleSuccessCounter>> New(int n,
                                                                                  int min_successes,
                                                                                  std::string name);

  // Counts one filter request and answers it: a blocked counter answers Probing to one request
  // in every N.
  [[nodiscard]] BlackHoleState HandleRequest();
  // Adds one dial outcome to the window. A success while blocked starts over in Probing with an
  // empty window.
  void RecordResult(bool success);
  [[nodiscard]] BlackHoleState State() const;
  [[nodiscard]] BlackHoleInfo info() const;

  [[nodiscard]] int N() const { return N_; }
  [[nodiscard]] int MinSuccesses() const { return MinSuccesses_; }
  [[nodiscard]] const std::string& Name() const { return Name_; }

 private:
  BlackHoleSuccessCounter(int n, int min_successes, std::string name)
      : N_(n), MinSuccesses_(min_successes), Name_(std::move(name)) {}
  void reset();
  void updateState();

  const int N_;
  const int MinSuccesses_;
  const std::string Name_;
  mutable base::Mutex mu_;
  int requests_ = 0;
  std::deque<bool> dialResults_;  // oldest first, at most N_
  int successes_ = 0;
  BlackHoleState state_ = BlackHoleState::Probing;
};

// Splits dial lists and learns from dial outcomes through a UDP and an IPv6 counter (either may
// be absent). Only public addresses are filtered and counted. A read-only detector counts and
// records nothing and lets through only what its counters already allow.
class blackHoleDetector {
 public:
  blackHoleDetector(std::shared_ptr<BlackHoleSuccessCounter> udp,
                    std::shared_ptr<BlackHoleSuccessCounter> ipv6,
                    std::shared_ptr<MetricsTracer> mt, bool read_only)
      : udp_(std::move(udp)), ipv6_(std::move(ipv6)), mt_(std::move(mt)), readOnly_(read_only) {}

  // (kept, black-holed), both in input order.
  [[nodiscard]] std::pair<std::vector<multiaddr::Multiaddr>, std::vector<multiaddr::Multiaddr>>
  FilterAddrs(std::span<const multiaddr::Multiaddr> addrs);
  void RecordResult(const multiaddr::Multiaddr& addr, bool success);

 private:
  [[nodiscard]] BlackHoleState getFilterState(BlackHoleSuccessCounter& counter);
  void trackMetrics(const BlackHoleSuccessCounter& counter);

  const std::shared_ptr<BlackHoleSuccessCounter> udp_;
  const std::shared_ptr<BlackHoleSuccessCounter> ipv6_;
  const std::shared_ptr<MetricsTracer> mt_;
  const bool readOnly_;
};

}  // namespace p2p::swarm
