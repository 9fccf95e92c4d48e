/*
 * Sets up a plane and plays the parts around it: the join that files a neighbour, the peer's task,
 * the device reader and the link status. A test calls MakePlane first, then AddNeighbour and,
 * where it needs them, StartPeerTask and StartReader. Packets enter through Feed, and a test
 * without a peer task can collect them with TakeQueued. ASSERT macros in these helpers leave only
 * the helper, so the test body runs on after a failure.
 */
#include "internal/dataPlane/forwarding/testing/plane_test.h"

#include <mutex>

#include "base/testing/eventually.h"
#include "internal/dataPlane/cfg/own_cfg.h"

namespace zerla::forwarding::testing {

void PlaneTest::SetUp() {
  TempStoreTest::SetUp();
  // Needs the store that the base SetUp has just made.
  ASSERT_TRUE(cfg::Init("dp-tun0").has_value());
}

void PlaneTest::TearDown() {
  plane_.reset();  // joins its tasks before the store goes
  TempStoreTest::TearDown();
}

void PlaneTest::MakePlane(PlaneTasks tasks, firewallMgmt::RuleEngine* engine) {
  auto made = NewDataPlane({.clock = &clock_,
                            .engine = engine ? engine : &firewallMgmt::Engine(),
                            .tasks = std::move(tasks),
                            .init = {}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  plane_ = *made;
}

void PlaneTest::AddNeighbour(const std::string& peer, const std::vector<std::string>& keys,
                             bool task_chan) {
  plane_->PktHdlPeerTable.Update([&](NextHopTable::Map& map) {
    for (const std::string& key : keys) map[key] = peer;
  });
  if (!task_chan) return;
  (void)plane_->NeighbourQueue(peer);
  // Exclusive, because the next line may insert into the map; StartPeerTask only looks up and
  // shares the lock.
  std::unique_lock lock(plane_->PktHandlerChansMux);
  plane_->PktHandlerChans[peer] = std::make_shared<Notification>(1);
}

void PlaneTest::StartPeerTask(const std::string& peer) {
  std::shared_ptr<Notification> wake;
  {
    std::shared_lock lock(plane_->PktHandlerChansMux);
    // Throws when the peer has no notification yet, so AddNeighbour with `task_chan` must come
    // first.
    wake = plane_->PktHandlerChans.at(peer);
  }
  // The task holds its own references to the notification and the queue, so it needs neither the
  // lock nor the map entry later.
  plane_->Go("peer-task",
             [this, wake, queue = plane_->NeighbourQueue(peer), peer](const base::Context& ctx) {
               plane_->pktHandlerForPeer(wake, queue, peer, ctx);
             });
}

void PlaneTest::StartReader() {
  auto device = std::make_unique<MemoryDevice>();
  // The raw pointer is taken before ownership moves to the plane, and the device is in place
  // before the reader task starts.
  device_ = device.get();
  plane_->Device = std::move(device);
  plane_->Go("reader", [this](const base::Context& ctx) { plane_->pktHandler(ctx); });
}

void PlaneTest::Feed(const std::vector<base::Bytes>& packets) {
  for (const base::Bytes& p : packets) ASSERT_TRUE(device_->Feed(p));
  // The total runs over all calls: after 3 packets and then 2, the wait is for 6 buffers, five for
  // the packets and one for the read that follows.
  fed_ += packets.size();
  // The reader takes its next buffer only once the packet before is queued or dropped.
  ASSERT_TRUE(base::testing::Eventually([&] { return plane_->PacketPool.Gets() == fed_ + 1; }))
      << "reader handled " << plane_->PacketPool.Gets() << " of " << fed_;
}

std::vector<base::Bytes> PlaneTest::TakeQueued(const std::string& peer) {
  std::shared_ptr<flowQueue> queue = plane_->NeighbourQueue(peer);
  std::vector<base::Bytes> out;
  // Held across the whole loop, so no packet is queued between two takes.
  std::unique_lock lock(queue->mu);
  while (PktPtr pkt = queue->take()) {
    auto bytes = pkt->Packet.first(static_cast<size_t>(pkt->Plen));
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

void PlaneTest::SetLinkStatus(const std::string& peer, std::string_view status) {
  plane_->LinkStatus.Store(peer, LinkStatus{.Status = std::string(status)});
}

}  // namespace zerla::forwarding::testing
