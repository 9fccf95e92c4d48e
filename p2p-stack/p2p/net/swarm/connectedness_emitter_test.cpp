/*
 * Drives the emitter against a hand-set table of peer states and checks which events its task
 * emits. The task looks a peer up when it handles a report, so an event shows the state at that
 * moment, not whether a gain or a loss was reported. As this runs on another thread, tests wait
 * for a number of events before they change the same peer again, and call Close to drain earlier
 * reports before they compare.
 */
#include "p2p-stack/p2p/net/swarm/connectedness_emitter.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "p2p-stack/p2p/net/swarm/testing/recording_emitter.h"

namespace p2p::swarm {
namespace {

using network::Connectedness;

peer::ID Peer(const std::string& name) {
  return peer::ID::FromBytes(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

class ConnectednessEmitterTest : public ::testing::Test {
 protected:
  void Set(const peer::ID& p, Connectedness c) {
    std::lock_guard lock(mu_);
    state_[p] = c;
  }
  // Called from the emitter's task while the test changes the table, hence the lock. A peer that
  // was never set counts as NotConnected.
  Connectedness Get(const peer::ID& p) {
    std::lock_guard lock(mu_);
    auto it = state_.find(p);
    return it == state_.end() ? Connectedness::NotConnected : it->second;
  }
  std::vector<Connectedness> ValuesFor(const peer::ID& p) {
    std::vector<Connectedness> out;
    for (const auto& ev : events_.Events()) {
      if (ev.Peer == p) out.push_back(ev.Connectedness);
    }
    return out;
  }

  base::Mutex mu_;
  std::map<peer::ID, Connectedness> state_;
  testing::RecordingEmitter events_;
  // Declared after the table, its mutex and the recorder, so it is destroyed before them: its
  // destructor ends the task that uses all three.
  connectednessEventEmitter emitter_{[this](const peer::ID& p) { return Get(p); }, events_};
  const peer::ID a_ = Peer("peer-a");
};

// A report that causes no event cannot be waited for. The marker peer, reported after a_, does
// cause one, and its arrival proves that the silent reports were handled.
TEST_F(ConnectednessEmitterTest, SecondConnectionAndPartialLossGiveNoEvent) {
  const peer::ID marker = Peer("marker");
  Set(a_, Connectedness::Connected);
  Set(marker, Connectedness::Connected);
  emitter_.AddConn(a_);
  emitter_.AddConn(a_);
  emitter_.AddConn(marker);  // handled after both additions of a_
  ASSERT_TRUE(events_.WaitForEvents(2));
  emitter_.RemoveConn(a_);  // one of two connections left
  Set(marker, Connectedness::NotConnected);
  emitter_.RemoveConn(marker);  // handled after the removal of a_
  ASSERT_TRUE(events_.WaitForEvents(3));
  Set(a_, Connectedness::NotConnected);
  emitter_.RemoveConn(a_);
  ASSERT_TRUE(events_.WaitForEvents(4));
  emitter_.Close();
  EXPECT_EQ(ValuesFor(a_),
            (std::vector<Connectedness>{Connectedness::Connected, Connectedness::NotConnected}));
  EXPECT_EQ(events_.Events().size(), 4u);
}

TEST_F(ConnectednessEmitterTest, LimitedThenDirectThenDirectLost) {
  Set(a_, Connectedness::Limited);
  emitter_.AddConn(a_);
  ASSERT_TRUE(events_.WaitForEvents(1));
  Set(a_, Connectedness::Connected);
  emitter_.AddConn(a_);
  ASSERT_TRUE(events_.WaitForEvents(2));
  Set(a_, Connectedness::Limited);
  emitter_.RemoveConn(a_);
  ASSERT_TRUE(events_.WaitForEvents(3));
  emitter_.Close();
  EXPECT_EQ(ValuesFor(a_),
            (std::vector<Connectedness>{Connectedness::Limited, Connectedness::Connected,
                                        Connectedness::Limited}));
}

// Handling the addition always emits when the peer is not connected, while a removal emits only on
// a change. The result is one event, whichever report the task takes first.
TEST_F(ConnectednessEmitterTest, ConnectionGoneBeforeTheTaskLooksGivesOneNotConnected) {
  emitter_.AddConn(a_);  // the swarm already reports NotConnected
  emitter_.RemoveConn(a_);
  emitter_.Close();
  EXPECT_EQ(ValuesFor(a_), std::vector<Connectedness>{Connectedness::NotConnected});
}

TEST_F(ConnectednessEmitterTest, ManyLossesAtOnceSkipPeersStillConnected) {
  std::vector<peer::ID> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(Peer("p" + std::to_string(i)));
    Set(peers.back(), Connectedness::Connected);
    emitter_.AddConn(peers.back());
  }
  ASSERT_TRUE(events_.WaitForEvents(5));
  // Peers 0, 2 and 4 are lost while 1 and 3 stay connected, so five removals add three events, at
  // indexes 5 to 7 in the order reported.
  for (int i = 0; i < 5; i += 2) Set(peers[i], Connectedness::NotConnected);
  for (const peer::ID& p : peers) emitter_.RemoveConn(p);
  ASSERT_TRUE(events_.WaitForEvents(8));
  emitter_.Close();
  std::vector<event::EvtPeerConnectednessChanged> evs = events_.Events();
  ASSERT_EQ(evs.size(), 8u);
  for (int i = 0, k = 5; i < 5; i += 2, ++k) {
    EXPECT_EQ(evs[k].Peer, peers[i]);
    EXPECT_EQ(evs[k].Connectedness, Connectedness::NotConnected);
  }
}

TEST_F(ConnectednessEmitterTest, ReportsAfterCloseEmitNothing) {
  emitter_.Close();
  Set(a_, Connectedness::Connected);
  emitter_.AddConn(a_);
  emitter_.RemoveConn(a_);
  // Repeating Close does nothing, and the destructor calls it once more.
  emitter_.Close();
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(ConnectednessEmitterTest, CloseWithFullQueueAndBlockedAddConnEndsAndKeepsTheReport) {
  events_.CloseGate();
  std::vector<peer::ID> peers;
  for (size_t i = 0; i < kNewConnsQueueLength + 2; ++i) {
    peers.push_back(Peer("q" + std::to_string(i)));
    Set(peers.back(), Connectedness::Connected);
  }
  emitter_.AddConn(peers[0]);
  // With the task held at its first event, peers[0] has left the queue, so the next 32 reports
  // fill it exactly and the 34th has to wait.
  ASSERT_TRUE(events_.Entered().WaitFor(std::chrono::seconds(30)));
  for (size_t i = 1; i <= kNewConnsQueueLength; ++i) emitter_.AddConn(peers[i]);
  std::atomic<bool> returned = false;
  std::thread blocked([&] {
    emitter_.AddConn(peers.back());  // the queue is full: waits
    returned = true;
  });
  std::thread closer([&] { emitter_.Close(); });
  // Close joins the task, which is held at the gate, so the gate must open before closer is
  // joined.
  events_.Open();
  closer.join();
  blocked.join();
  EXPECT_TRUE(returned);
  // The last report is kept when it was waiting for room; made after Close began it is dropped.
  EXPECT_GE(events_.Events().size(), peers.size() - 1);
}

}  // namespace
}  // namespace p2p::swarm
