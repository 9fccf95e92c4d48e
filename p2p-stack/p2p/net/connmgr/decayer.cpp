/*
 * Keeps per-peer scores that fade with time, with one task making the changes to them. A tag's
 * Bump, Remove and first Close queue a command, and run() takes commands and timer firings one at
 * a time, so bump(), remove(), closeTag() and tick() never overlap. Each changes a decaying value
 * and the peer's total by the same amount under the segment's lock, which keeps the total equal to
 * the sum of its parts. tagsMu_ guards the known tags and their due times and is released before a
 * segment lock is taken.
 */
#include "p2p-stack/p2p/net/connmgr/decayer.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/select.h"
#include "base/text.h"
#include "p2p-stack/p2p/net/connmgr/log.h"
#include "p2p-stack/p2p/net/connmgr/rearmed_ticker.h"

namespace p2p::connmgr {

// Leaves Clock as it is, and returns the same object so that calls can be chained.
DecayerCfg& DecayerCfg::WithDefaults() {
  Resolution = base::minutes(1);
  return *this;
}

// Success means the bump is queued, not yet applied. The locked pointer keeps the decayer alive
// until the push is done.
base::Result<void> decayingTag::Bump(const peer::ID& p, int delta) {
  auto trkr = trkr_.lock();
  if (closed_.load() || !trkr) {
    return std::unexpected(base::Error(
        fmt::format("decaying tag {} had been closed; no further bumps are accepted", name_)));
  }
  // A full queue is an error for the caller rather than a wait. The command holds a shared
  // reference, so the tag outlives its time in the queue.
  if (!trkr->bumpTagCh_.TryPush({p, shared_from_this(), delta})) {
    return std::unexpected(base::Error(fmt::format(
        "unable to bump decaying tag for peer {}, tag {}, delta {}; queue full (len={})", p, name_,
        delta, trkr->bumpTagCh_.Size())));
  }
  return {};
}

base::Result<void> decayingTag::Remove(const peer::ID& p) {
  auto trkr = trkr_.lock();
  if (closed_.load() || !trkr) {
    return std::unexpected(base::Error(
        fmt::format("decaying tag {} had been closed; no further removals are accepted", name_)));
  }
  if (!trkr->removeTagCh_.TryPush({p, shared_from_this()})) {
    return std::unexpected(base::Error(
        fmt::format("unable to remove decaying tag for peer {}, tag {}; queue full (len={})", p,
                    name_, trkr->removeTagCh_.Size())));
  }
  return {};
}

base::Result<void> decayingTag::Close() {
  bool expected = false;
  // The exchange lets one caller through even when several close at once, so the close is queued
  // at most once. From here on, new bumps and removals are refused, before the task has handled
  // the close.
  if (!closed_.compare_exchange_strong(expected, true)) {
    logger().Warnf("duplicate decaying tag closure: {}; skipping", name_);
    return {};
  }
  // A manager that is gone took every value of the tag with it: nothing is left to remove.
  auto trkr = trkr_.lock();
  if (!trkr) return {};
  if (!trkr->closeTagCh_.TryPush(shared_from_this())) {
    return std::unexpected(base::Error(fmt::format(
        "unable to close decaying tag {}; queue full (len={})", name_, trkr->closeTagCh_.Size())));
  }
  return {};
}

// lastTick_ is read from clock_, so clock_ has to stay declared before it in the class.
decayer::decayer(const DecayerCfg& cfg, segments& segs)
    : cfg_(cfg),
      segs_(segs),
      clock_(cfg.Clock != nullptr ? *cfg.Clock : base::RealClock()),
      lastTick_(clock_.Now()) {}

std::shared_ptr<decayer> decayer::NewDecayer(const DecayerCfg& cfg, segments& segs) {
  std::shared_ptr<decayer> d(new decayer(cfg, segs));
  // The task gets a raw pointer: a shared one would let the task keep its own decayer alive, and
  // the destructor that stops it would never run. Close() joins the task before the members go.
  d->task_ =
      std::make_unique<base::Task>([raw = d.get()](const base::Context& ctx) { raw->run(ctx); },
                                   base::TaskOptions{.name = "connmgr-decay"});
  return d;
}

decayer::~decayer() { (void)Close(); }

base::Result<std::shared_ptr<DecayingTag>> decayer::RegisterDecayingTag(const std::string& name,
                                                                        base::Duration interval,
                                                                        DecayFn decay,
                                                                        BumpFn bump) {
  // Held from the name check to the insertion, so two registrations of one name cannot both
  // succeed.
  std::lock_guard lock(tagsMu_);
  if (knownTags_.contains(name)) {
    return std::unexpected(
        base::Error(fmt::format("decaying tag with name {} already exists", name)));
  }
  if (interval < cfg_.Resolution) {
    logger().Warnf(
        "decay interval for {} ({}) was lower than tracker's resolution ({}); overridden to "
        "resolution",
        name, base::DurationString(interval), base::DurationString(cfg_.Resolution));
    interval = cfg_.Resolution;
  }
  // The interval is kept as given; only its decays shift to ticks. With a 1 minute resolution, 90
  // s leaves a remainder of 30 s, and a value due at 90 s decays at 120 s.
  if (interval % cfg_.Resolution != base::Duration::zero()) {
    logger().Warnf(
        "decay interval for tag {} ({}) is not a multiple of tracker's resolution ({}); some "
        "precision may be lost",
        name, base::DurationString(interval), base::DurationString(cfg_.Resolution));
  }
  auto tag = std::make_shared<decayingTag>(weak_from_this(), name, interval, std::move(decay),
                                           std::move(bump));
  // Counted from the last tick, not from now: a 1 minute tag registered 30 s after a tick is first
  // due 30 s later.
  tag->nextTick_ = lastTick_.load() + interval;
  knownTags_.emplace(name, tag);
  return tag;
}

base::Result<void> decayer::Close() {
  std::lock_guard lock(closeMu_);
  if (task_ == nullptr) return {};
  // Fired before the join, since run() may be waiting in its Select with nothing else to wake it.
  closeCh_.Fire();
  task_->Join();
  task_.reset();
  return {};
}

// One Select round handles one case. The ticker is rearmed after tick() returns, so a slow tick
// cannot have another firing waiting behind it.
void decayer::run(const base::Context& ctx) {
  rearmedTicker ticker(clock_, cfg_.Resolution);
  bool stopped = false;
  while (!stopped && !ctx.IsDone()) {
    base::Select(ctx)
        .OnEvent(closeCh_, [&] { stopped = true; })
        .OnReceive(closeTagCh_, [&](std::shared_ptr<decayingTag> tag) { closeTag(tag); })
        .OnReceive(removeTagCh_, [&](removeCmd cmd) { remove(cmd); })
        .OnReceive(bumpTagCh_, [&](bumpCmd cmd) { bump(cmd); })
        .OnTimer(ticker.Timer(),
                 [&](base::Time) {
                   tick();
                   ticker.Rearm();
                 })
        .Wait();
  }
}

void decayer::tick() {
  const base::Time now = clock_.Now();
  lastTick_.store(now);

  // The shared pointers collected here let tagsMu_ go before the segments are walked, so
  // registration does not wait for the decay functions.
  std::vector<std::shared_ptr<decayingTag>> due;
  {
    std::lock_guard lock(tagsMu_);
    for (const auto& [name, tag] : knownTags_) {
      if (tag->nextTick_ <= now) due.push_back(tag);
    }
  }
  if (due.empty()) return;

  for (size_t i = 0; i < segments::kCount; ++i) {
    segment& s = segs_.at(i);
    std::lock_guard lock(s.mu);
    for (auto& [id, info] : s.peers) {
      for (const auto& tag : due) {
        auto it = info.decaying.find(tag.get());
        if (it == info.decaying.end()) continue;
        DecayingValue& v = it->second;
        // Runs under the segment's lock, so a slow decay function holds up other users of that
        // segment.
        const DecayResult result = tag->decayFn_(v);
        if (result.remove) {
          // When removal is asked for, result.after is ignored and the whole old value leaves the
          // total.
          info.value -= v.Value;
          info.decaying.erase(it);
          continue;
        }
        // Only the difference goes into the total: a value falling from 10 to 7 takes a total of
        // 15 to 12.
        info.value += result.after - v.Value;
        v.Value = result.after;
        v.LastVisit = now;
      }
    }
  }

  // Due times advance from the old due time, not from now, which keeps the tag's own rhythm: a 90
  // s tag handled at 120 s is next due at 180 s, not 210 s.
  std::lock_guard lock(tagsMu_);
  // Once per tick, even when several intervals were missed.
  for (const auto& tag : due) tag->nextTick_ += tag->interval_;
}

void decayer::bump(const bumpCmd& cmd) {
  // A bump that raced with its tag's close would leave a value that nothing ever decays or
  // removes again.
  if (cmd.tag->closed_.load()) return;
  const base::Time now = clock_.Now();
  segment& s = segs_.get(cmd.peer);
  std::lock_guard lock(s.mu);
  peerInfo& info = s.tagInfoFor(cmd.peer, now);
  // Keyed by the tag's address, so a later tag of the same name has values of its own.
  auto [it, made] = info.decaying.try_emplace(cmd.tag.get());
  DecayingValue& v = it->second;
  if (made) v = DecayingValue{.Tag = cmd.tag, .Peer = cmd.peer, .Added = now, .LastVisit = now};
  // The bump function returns the new value, not an increment. With a summing one, bumps of 4 and
  // 6 give 4 and then 10, and the second adds 10 - 4 = 6 to the total.
  const int after = cmd.tag->bumpFn_(v, cmd.delta);
  info.value += after - v.Value;
  v.Value = after;
  v.LastVisit = now;
}

void decayer::remove(const removeCmd& cmd) {
  segment& s = segs_.get(cmd.peer);
  std::lock_guard lock(s.mu);
  peerInfo& info = s.tagInfoFor(cmd.peer, clock_.Now());
  auto it = info.decaying.find(cmd.tag.get());
  // A peer without a value for this tag keeps its total, so a repeated removal subtracts nothing.
  if (it == info.decaying.end()) return;
  info.value -= it->second.Value;
  info.decaying.erase(it);
}

// Walks every segment because a tag has no list of its peers. The caller's reference keeps the
// tag's address from being reused while values are still keyed by it.
void decayer::closeTag(const std::shared_ptr<decayingTag>& tag) {
  {
    std::lock_guard lock(tagsMu_);
    // The name stays taken until now, so it still names this tag.
    knownTags_.erase(tag->name_);
  }
  for (size_t i = 0; i < segments::kCount; ++i) {
    segment& s = segs_.at(i);
    std::lock_guard lock(s.mu);
    for (auto& [id, info] : s.peers) {
      auto it = info.decaying.find(tag.get());
      if (it == info.decaying.end()) continue;
      info.value -= it->second.Value;
      info.decaying.erase(it);
    }
  }
}

}  // namespace p2p::connmgr
