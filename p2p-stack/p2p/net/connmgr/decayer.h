#pragma once

// The decayer of a connection manager: it keeps the registered decaying tags and runs one task
// that applies bumps, removals and tag closes in the order its queues hand them over, and decays
// every due tag at each tick of its resolution.
// Threading: every public operation is thread-safe and never waits for the task, except Close.
// Ownership: the manager owns the decayer and closes it before its segments go; tags refer to
// it weakly, so a tag kept after the manager is gone only fails.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/event.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/connmgr/decay.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/net/connmgr/segments.h"

namespace p2p::connmgr {

struct DecayerCfg {
  // The tick of the decayer; the shortest interval a tag can have.
  base::Duration Resolution{};
  // The system clock when none is given.
  base::Clock* Clock = nullptr;

  // Sets the resolution to 1 minute.
  DecayerCfg& WithDefaults();
};

class decayer;

class decayingTag final : public DecayingTag, public std::enable_shared_from_this<decayingTag> {
 public:
  decayingTag(std::weak_ptr<decayer> trkr, std::string name, base::Duration interval, DecayFn decay,
              BumpFn bump)
      : trkr_(std::move(trkr)),
        name_(std::move(name)),
        interval_(interval),
        decayFn_(std::move(decay)),
        bumpFn_(std::move(bump)) {}

  base::Result<void> Bump(const peer::ID& p, int delta) override;
  base::Result<void> Close() override;
  [[nodiscard]] base::Duration Interval() const override { return interval_; }
  [[nodiscard]] std::string Name() const override { return name_; }
  base::Result<void> Remove(const peer::ID& p) override;

 private:
  friend class decayer;

  const std::weak_ptr<decayer> trkr_;
  const std::string name_;
  const base::Duration interval_;
  // Guarded by the decayer's tagsMu_.
  base::Time nextTick_;
  const DecayFn decayFn_;
  const BumpFn bumpFn_;
  std::atomic<bool> closed_{false};
};

class decayer final : public Decayer, public std::enable_shared_from_this<decayer> {
 public:
  static constexpr size_t kQueueLength = 128;

  // Starts the task at once. `segs` outlives the task: Close() the decayer before it goes.
  [[nodiscard]] static std::shared_ptr<decayer> NewDecayer(const DecayerCfg& cfg, segments& segs);
  ~decayer() override;

  base::Result<std::shared_ptr<DecayingTag>> RegisterDecayingTag(const std::string& name,
                                                                 base::Duration interval,
                                                                 DecayFn decay,
                                                                 BumpFn bump) override;
  // Stops the task and waits for it; later calls do nothing. Never fails.
  base::Result<void> Close();

 private:
  friend class decayingTag;
  struct bumpCmd {
    peer::ID peer;
    std::shared_ptr<decayingTag> tag;
    int delta = 0;
  };
  struct removeCmd {
    peer::ID peer;
    std::shared_ptr<decayingTag> tag;
  };

  decayer(const DecayerCfg& cfg, segments& segs);
  void run(const base::Context& ctx);
  void tick();
  void bump(const bumpCmd& cmd);
  void remove(const removeCmd& cmd);
  void closeTag(const std::shared_ptr<decayingTag>& tag);

  const DecayerCfg cfg_;
  segments& segs_;
  base::Clock& clock_;

  base::Mutex tagsMu_;
  std::unordered_map<std::string, std::shared_ptr<decayingTag>> knownTags_;
  std::atomic<base::Time> lastTick_;

  base::Chan<bumpCmd> bumpTagCh_{kQueueLength};
  base::Chan<removeCmd> removeTagCh_{kQueueLength};
  base::Chan<std::shared_ptr<decayingTag>> closeTagCh_{kQueueLength};
  base::Event closeCh_;

  base::Mutex closeMu_;
  std::unique_ptr<base::Task> task_;
};

}  // namespace p2p::connmgr
