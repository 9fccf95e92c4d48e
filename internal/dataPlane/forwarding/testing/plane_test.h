#pragma once

// A data plane built from a fresh store on a manual clock, with an in-memory device, and the
// helpers that file neighbours the way a join does.

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/testing/memory_device.h"
#include "internal/dataPlane/forwarding/testing/packets.h"

namespace zerla::forwarding::testing {

class PlaneTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds plane_ from the store as it is now (the store's own configuration made first); with
  // `engine`, the chains go there instead of the process-wide engine.
  void MakePlane(PlaneTasks tasks = {}, firewallMgmt::RuleEngine* engine = nullptr);
  // Files `keys` (tunnel address, subnets) as the next hops of `peer`; with `task_chan`, also
  // the peer's queue and wake-up notification, as a join does (without a task behind them unless
  // StartPeerTask).
  void AddNeighbour(const std::string& peer, const std::vector<std::string>& keys,
                    bool task_chan = true);
  void StartPeerTask(const std::string& peer);
  void StartReader();
  // Feeds packets to the reader and waits until it has handled them all.
  void Feed(const std::vector<base::Bytes>& packets);
  // Takes every packet queued for `peer` (their bytes, Plen long).
  [[nodiscard]] std::vector<base::Bytes> TakeQueued(const std::string& peer);
  void SetLinkStatus(const std::string& peer, std::string_view status);

  base::ManualClock clock_;
  std::shared_ptr<DataPlane> plane_;
  MemoryDevice* device_ = nullptr;  // owned by plane_
  uint64_t fed_ = 0;
};

}  // namespace zerla::forwarding::testing
