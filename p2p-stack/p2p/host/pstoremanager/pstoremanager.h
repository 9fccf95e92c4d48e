#pragma once

// PeerstoreManager: removes from the peerstore the record of a peer (keys, protocols, metadata,
// latency; not its addresses, which expire on their own) once it has stayed disconnected for a
// grace period, as told by the bus's connectedness events.
// Threading: Start and Close from the owner; the table of disconnected peers belongs to the
// background task alone. The peerstore, bus, network and clock outlive the manager.

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"

namespace p2p::pstoremanager {

inline constexpr base::Duration kDefaultGracePeriod = base::minutes(1);

class PeerstoreManager;
using Option = std::function<base::Result<void>(PeerstoreManager&)>;

// How long a peer must stay disconnected before it is removed.
[[nodiscard]] Option WithGracePeriod(base::Duration p);
// How often the disconnected peers are examined; half the grace period when not set.
[[nodiscard]] Option WithCleanupInterval(base::Duration t);
// Where the grace period and the cleanup tick read time.
[[nodiscard]] Option WithClock(base::Clock& clock);

class PeerstoreManager {
 public:
  PeerstoreManager(std::shared_ptr<peerstore::Peerstore> pstore, std::shared_ptr<event::Bus> bus,
                   std::shared_ptr<network::Network> network);
  PeerstoreManager(const PeerstoreManager&) = delete;
  PeerstoreManager& operator=(const PeerstoreManager&) = delete;
  ~PeerstoreManager() { Close(); }

  // Subscribes to connectedness changes and starts the background task; a failed subscription
  // is logged and leaves the manager idle for good.
  void Start();
  // Stops the task, which first removes every peer still waiting out its grace period; at once
  // before Start or after a failed one. Idempotent.
  void Close();

 private:
  friend Option WithGracePeriod(base::Duration p);
  friend Option WithCleanupInterval(base::Duration t);
  friend Option WithClock(base::Clock& clock);
  friend base::Result<std::unique_ptr<PeerstoreManager>> NewPeerstoreManager(
      std::shared_ptr<peerstore::Peerstore>, std::shared_ptr<event::Bus>,
      std::shared_ptr<network::Network>, std::vector<Option>);

  void background(const base::Context& ctx, event::Subscription& sub);

  const std::shared_ptr<peerstore::Peerstore> pstore_;
  const std::shared_ptr<event::Bus> eventBus_;
  const std::shared_ptr<network::Network> network_;
  base::Clock* clock_ = &base::RealClock();
  base::Duration gracePeriod_ = kDefaultGracePeriod;
  base::Duration cleanupInterval_{};
  // The running background task; none before Start, after a failed subscription and after Close.
  std::unique_ptr<base::Task> task_;
};

// Applies the options in order; the first failure is returned and no manager is made.
[[nodiscard]] base::Result<std::unique_ptr<PeerstoreManager>> NewPeerstoreManager(
    std::shared_ptr<peerstore::Peerstore> pstore, std::shared_ptr<event::Bus> bus,
    std::shared_ptr<network::Network> network, std::vector<Option> opts = {});

}  // namespace p2p::pstoremanager
