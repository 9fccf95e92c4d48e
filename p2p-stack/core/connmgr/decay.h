#pragma once

// Decaying tags: connection-manager tags whose value changes with time. A component registers a
// named tag with an interval, a decay function and a bump function, then bumps peers with it;
// every interval the decay function lowers (or removes) each peer's value under the tag.
// Threading: every operation is thread-safe and never waits for the decayer's work.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::connmgr {

class DecayingTag;

// A peer's value under one decaying tag.
struct DecayingValue {
  std::shared_ptr<DecayingTag> Tag;
  peer::ID Peer;
  // When the peer was first bumped with the tag.
  base::Time Added;
  // The last bump or decay.
  base::Time LastVisit;
  int Value = 0;
};

// What a decay makes of a value: the new value, or its removal.
struct DecayResult {
  int after = 0;
  bool remove = false;
};

using DecayFn = std::function<DecayResult(DecayingValue)>;
// The value after adding `delta`.
using BumpFn = std::function<int(DecayingValue, int delta)>;

class DecayingTag {
 public:
  virtual ~DecayingTag() = default;
  // Queues the bump; fails at once when the tag is closed or the queue is full.
  virtual base::Result<void> Bump(const peer::ID& p, int delta) = 0;
  // Queues the removal of every peer's value; a second call only warns.
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Duration Interval() const = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  // Queues the removal of the peer's value; fails at once when closed or the queue is full.
  virtual base::Result<void> Remove(const peer::ID& p) = 0;
};

class Decayer {
 public:
  virtual ~Decayer() = default;
  // Fails for a name that is registered already. An interval below the decayer's resolution is
  // raised to it.
  [[nodiscard]] virtual base::Result<std::shared_ptr<DecayingTag>> RegisterDecayingTag(
      const std::string& name, base::Duration interval, DecayFn decay, BumpFn bump) = 0;
};

}  // namespace p2p::connmgr
