/*
 * Implements the connection manager: network notifications and tag calls keep one entry per peer
 * in locked segments, and a trim reads those entries to choose which peers to disconnect.
 * Connected and Disconnected maintain the entries and connCount_, the tag methods maintain each
 * entry's value, and protections live apart in their own map. Both the periodic task and
 * TrimOpenConns end in trim(), which takes its list from getConnsToClose and closes the
 * connections once the locks are released. Where the protection lock and a segment lock are both
 * needed, the protection lock is taken first.
 */
#include "p2p-stack/p2p/net/connmgr/connmgr.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/select.h"
#include "p2p-stack/p2p/net/connmgr/log.h"
#include "p2p-stack/p2p/net/connmgr/rearmed_ticker.h"

namespace p2p::connmgr {
namespace {

// A candidate of a trim as it was when the candidates were collected. The close order is decided
// on these copies: comparing live entries, which change while the sort runs, would give the sort
// an inconsistent order.
struct candidate {
  peer::ID id;
  bool temp = false;
  int value = 0;
  // Shared ownership keeps the connections alive after the segment lock is released, when their
  // Stat is read.
  std::vector<std::shared_ptr<network::Conn>> conns;
  int streams = 0;
  bool inbound = false;

  // Temporary entries first, then the lower value; then a peer without streams before one
  // with; then one with an inbound connection before one without; then fewer streams. The
  // peer ID last makes the order total.
  [[nodiscard]] auto closeOrderKey() const {
    // False sorts before true, hence the negations. At equal value, an outbound peer with no
    // streams gives (true, 0, false, true, 0) and an inbound one with three gives (true, 0, true,
    // false, 3); the third element decides, and the first peer is closed first. The ID is held by
    // reference, so a key must not outlive its candidate.
    return std::make_tuple(!temp, value, streams > 0, !inbound, streams, std::cref(id));
  }
};

}  // namespace

Option WithClock(base::Clock& clock) {
  return [&clock](config& cfg) -> base::Result<void> {
    cfg.clock = &clock;
    return {};
  };
}

base::Result<std::shared_ptr<BasicConnMgr>> NewConnManager(int low, int high,
                                                           std::vector<Option> opts) {
  config cfg;
  cfg.highWater = high;
  cfg.lowWater = low;
  cfg.decayer.WithDefaults();
  for (const Option& opt : opts) {
    if (auto ok = opt(cfg); !ok) return std::unexpected(ok.error());
  }
  // Done after the options have run, so that WithClock reaches the decayer too, unless an option
  // gave the decayer a clock of its own.
  if (cfg.decayer.Clock == nullptr) cfg.decayer.Clock = cfg.clock;

  // The constructor is private, which rules out std::make_shared. The shared pointer must exist
  // before Notifee can work, as that relies on shared_from_this.
  std::shared_ptr<BasicConnMgr> cm(new BasicConnMgr(cfg));
  cm->decayer_ = decayer::NewDecayer(cfg.decayer, cm->segments_);
  cm->trimTask_ = std::make_unique<base::Task>(
      [raw = cm.get()](const base::Context& ctx) { raw->background(ctx); },
      base::TaskOptions{.name = "connmgr-trim"});
  return cm;
}

BasicConnMgr::BasicConnMgr(const config& cfg) : cfg_(cfg), clock_(*cfg.clock) {}

BasicConnMgr::~BasicConnMgr() { (void)Close(); }

// A null trimTask_ marks a manager that is already closed, so later calls, the destructor's among
// them, return at once. The task is told to stop before the decayer is closed and is joined
// afterwards; closeMu_ keeps two closers from joining it together.
base::Result<void> BasicConnMgr::Close() {
  std::lock_guard lock(closeMu_);
  if (trimTask_ == nullptr) return {};
  trimTask_->Cancel();
  if (auto ok = decayer_->Close(); !ok) return ok;
  trimTask_->Join();
  trimTask_.reset();
  return {};
}

// With a silence period of zero the task falls back to half the grace period, for example every 30
// s for a grace period of one minute. The timer is armed again after the trim, so a slow trim
// delays the next check instead of overlapping it.
void BasicConnMgr::background(const base::Context& ctx) {
  const base::Duration interval =
      cfg_.silencePeriod > base::Duration::zero() ? cfg_.silencePeriod : cfg_.gracePeriod / 2;
  rearmedTicker ticker(clock_, interval);
  while (!ctx.IsDone()) {
    base::Select(ctx)
        .OnTimer(ticker.Timer(),
                 [&](base::Time) {
                   if (connCount_.load() >= cfg_.highWater) trim();
                   ticker.Rearm();
                 })
        .Wait();
  }
}

void BasicConnMgr::TrimOpenConns(const base::Context& /*ctx*/) {
  // Must be read before waiting for the mutex. If two callers both read 4, the first trims and
  // raises the count to 5, and the second then sees 5 and returns. Read under the lock, the count
  // could not show that.
  const uint64_t count = trimCount_.load();
  std::lock_guard lock(trimMutex_);
  // Someone else trimmed while this caller waited: the work is done.
  if (trimCount_.load() != count) return;
  trim();
  {
    std::unique_lock last(lastTrimMu_);
    lastTrim_ = clock_.Now();
  }
  // Raised while trimMutex_ is still held, so the next waiter finds the new count. It rises, and
  // lastTrim_ is set, even when the trim closed nothing.
  trimCount_.fetch_add(1);
}

void BasicConnMgr::trim() {
  // The list is complete and the locks are released before the first close. Closing leads to
  // Disconnected, which locks the segment of the peer.
  for (const auto& conn : getConnsToClose()) {
    logger().Debug("closing conn", {{"peer", conn->RemotePeer().String()}});
    // Its Disconnected notification updates the count; a failure to close leaves nothing to do.
    (void)conn->CloseWithError(kConnGarbageCollected);
  }
}

std::vector<std::shared_ptr<network::Conn>> BasicConnMgr::getConnsToClose() {
  // A watermark of zero turns trimming off, for the task as well as for explicit trims.
  if (cfg_.lowWater == 0 || cfg_.highWater == 0) return {};
  if (connCount_.load() <= cfg_.lowWater) {
    logger().Info("open connection count below limit");
    return {};
  }

  const base::Time start = clock_.Now() - cfg_.gracePeriod;
  // Held for reading until the selection is finished, so a Protect call either comes before it and
  // spares the peer or waits until the list is made.
  std::shared_lock protections(plk_);
  std::vector<candidate> candidates;
  candidates.reserve(segments_.countPeers());
  int candidateConns = 0;
  for (size_t i = 0; i < segments::kCount; ++i) {
    segment& s = segments_.at(i);
    std::lock_guard lock(s.mu);
    for (const auto& [id, info] : s.peers) {
      // The comparison is strict: a peer first seen exactly one grace period ago is already a
      // candidate.
      if (protected_.contains(id) || info.firstSeen > start) continue;
      candidate& c = candidates.emplace_back();
      c.id = id;
      c.temp = info.temp;
      c.value = info.value;
      for (const auto& [conn, when] : info.conns) c.conns.push_back(conn);
      candidateConns += static_cast<int>(info.conns.size());
    }
  }
  // Spared peers count towards connCount_ but not here. With 100 old and 92 new connections and a
  // low watermark of 160, the total of 192 passes the first check, but the 100 candidates do not
  // reach the watermark.
  if (candidateConns < cfg_.lowWater) {
    logger().Info("open connection count above limit but too many are in the grace period");
    return {};
  }

  // Outside the segment locks: a connection's Stat may take locks of its own.
  for (candidate& c : candidates) {
    for (const auto& conn : c.conns) {
      const network::ConnStats stat = conn->Stat();
      c.streams += stat.NumStreams;
      c.inbound = c.inbound || stat.Stats.Direction == network::Direction::DirInbound;
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
    return a.closeOrderKey() < b.closeOrderKey();
  });

  int target = candidateConns - cfg_.lowWater;
  std::vector<std::shared_ptr<network::Conn>> selected;
  // Whole peers are taken, so the last one can carry the list past the target; the ten extra
  // places often save a reallocation.
  selected.reserve(static_cast<size_t>(target) + 10);
  for (const candidate& c : candidates) {
    if (target <= 0) break;
    // The copies decide the order, but the live entry decides what is closed, since connections
    // may have come or gone since the collection.
    segment& s = segments_.get(c.id);
    std::lock_guard lock(s.mu);
    auto it = s.peers.find(c.id);
    // Gone, or come back as a new entry that is in its grace period now.
    if (it == s.peers.end() || it->second.firstSeen > start) continue;
    peerInfo& info = it->second;
    // An old entry that has tags but no connections is dropped here. It frees no connection, so
    // the target stays as it is and the walk goes on.
    if (info.temp && info.conns.empty()) {
      s.peers.erase(it);
      continue;
    }
    for (const auto& [conn, when] : info.conns) selected.push_back(conn);
    // May go below zero: a target of 2 and a peer with three connections give -1, which ends the
    // walk.
    target -= static_cast<int>(info.conns.size());
  }
  return selected;
}

void BasicConnMgr::TagPeer(const peer::ID& p, const std::string& tag, int value) {
  segment& s = segments_.get(p);
  std::lock_guard lock(s.mu);
  peerInfo& info = s.tagInfoFor(p, clock_.Now());
  int& slot = info.tags[tag];
  // A new tag starts at 0, so adding the difference keeps info.value in step with the tags.
  // Setting a tag from 10 to 5 adds -5.
  info.value += value - slot;
  slot = value;
}

void BasicConnMgr::UpsertTag(const peer::ID& p, const std::string& tag,
                             const std::function<int(int)>& upsert) {
  segment& s = segments_.get(p);
  std::lock_guard lock(s.mu);
  peerInfo& info = s.tagInfoFor(p, clock_.Now());
  int& slot = info.tags[tag];
  // Runs with the segment locked, so the callback should be short and must not call back into the
  // manager. A tag that does not exist yet is passed as 0.
  const int after = upsert(slot);
  info.value += after - slot;
  slot = after;
}

void BasicConnMgr::UntagPeer(const peer::ID& p, const std::string& tag) {
  segment& s = segments_.get(p);
  std::lock_guard lock(s.mu);
  auto it = s.peers.find(p);
  if (it == s.peers.end()) {
    logger().Debug("tried to remove tag from untracked peer: " + p.String(), {{"tag", tag}});
    return;
  }
  peerInfo& info = it->second;
  auto t = info.tags.find(tag);
  if (t == info.tags.end()) return;
  info.value -= t->second;
  info.tags.erase(t);
}

void BasicConnMgr::Protect(const peer::ID& p, const std::string& tag) {
  std::unique_lock lock(plk_);
  // Kept outside the segments, so a peer can be protected before it connects and stays protected
  // after its entry is gone.
  protected_[p].insert(tag);
}

bool BasicConnMgr::Unprotect(const peer::ID& p, const std::string& tag) {
  std::unique_lock lock(plk_);
  auto it = protected_.find(p);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  // Returns whether another tag still protects the peer. The empty set must be erased, because a
  // trim and IsProtected take the mere presence of the key as protection.
  if (!it->second.empty()) return true;
  protected_.erase(it);
  return false;
}

bool BasicConnMgr::IsProtected(const peer::ID& p, const std::string& tag) {
  std::unique_lock lock(plk_);
  auto it = protected_.find(p);
  if (it == protected_.end()) return false;
  // An empty tag asks whether the peer is protected under any tag.
  if (tag.empty()) return true;
  return it->second.contains(tag);
}

std::shared_ptr<network::Notifiee> BasicConnMgr::Notifee() { return shared_from_this(); }

void BasicConnMgr::Connected(network::Network& /*net*/,
                             const std::shared_ptr<network::Conn>& conn) {
  const peer::ID p = conn->RemotePeer();
  const base::Time now = clock_.Now();
  segment& s = segments_.get(p);
  std::lock_guard lock(s.mu);
  auto [it, made] = s.peers.try_emplace(p);
  peerInfo& info = it->second;
  // An entry made just above has no connections, so this exit cannot leave an empty one behind. A
  // repeated notification changes neither the count nor the times.
  if (info.conns.contains(conn)) {
    logger().Error("received connected notification for conn we are already tracking: " +
                   p.String());
    return;
  }
  if (made) {
    info.id = p;
    info.firstSeen = now;
  } else if (info.temp) {
    // Its grace period starts with the first connection, not with the first tag.
    info.temp = false;
    info.firstSeen = now;
  }
  info.conns.emplace(conn, now);
  connCount_.fetch_add(1);
}

void BasicConnMgr::Disconnected(network::Network& /*net*/,
                                const std::shared_ptr<network::Conn>& conn) {
  const peer::ID p = conn->RemotePeer();
  segment& s = segments_.get(p);
  std::lock_guard lock(s.mu);
  auto it = s.peers.find(p);
  if (it == s.peers.end()) {
    logger().Error("received disconnected notification for peer we are not tracking: " +
                   p.String());
    return;
  }
  if (it->second.conns.erase(conn) == 0) {
    logger().Error("received disconnected notification for conn we are not tracking: " +
                   p.String());
    return;
  }
  // The last connection takes the entry, with its tags and decaying values.
  if (it->second.conns.empty()) s.peers.erase(it);
  // Reached just when a tracked connection was removed, which pairs each decrement with the
  // increment in Connected.
  connCount_.fetch_sub(1);
}

std::optional<TagInfo> BasicConnMgr::GetTagInfo(const peer::ID& p) {
  segment& s = segments_.get(p);
  std::lock_guard lock(s.mu);
  auto it = s.peers.find(p);
  if (it == s.peers.end()) return std::nullopt;
  const peerInfo& info = it->second;
  TagInfo out;
  out.FirstSeen = info.firstSeen;
  out.Value = info.value;
  out.Tags.insert(info.tags.begin(), info.tags.end());
  // Added after the plain tags, so a decaying tag replaces a plain one of the same name in the
  // result.
  for (const auto& [tag, v] : info.decaying) out.Tags[tag->Name()] = v.Value;
  for (const auto& [conn, when] : info.conns) out.Conns[conn->RemoteMultiaddr().String()] = when;
  return out;
}

base::Result<void> BasicConnMgr::CheckLimit(const GetConnLimiter& limiter) {
  // An equal limit is accepted: a high watermark of 192 passes with a limit of 192 and fails with
  // 191.
  if (const int limit = limiter.GetConnLimit(); limit < cfg_.highWater) {
    return std::unexpected(base::Error(fmt::format(
        "conn manager high watermark limit: {}, exceeds the system connection limit of: {}",
        cfg_.highWater, limit)));
  }
  return {};
}

CMInfo BasicConnMgr::GetInfo() const {
  // The lock guards lastTrim_. The connection count is atomic and may change as soon as it has
  // been read.
  std::shared_lock lock(lastTrimMu_);
  return CMInfo{.LowWater = cfg_.lowWater,
                .HighWater = cfg_.highWater,
                .LastTrim = lastTrim_,
                .GracePeriod = cfg_.gracePeriod,
                .ConnCount = connCount_.load()};
}

base::Result<std::shared_ptr<DecayingTag>> BasicConnMgr::RegisterDecayingTag(
    const std::string& name, base::Duration interval, DecayFn decay, BumpFn bump) {
  return decayer_->RegisterDecayingTag(name, interval, std::move(decay), std::move(bump));
}

}  // namespace p2p::connmgr
