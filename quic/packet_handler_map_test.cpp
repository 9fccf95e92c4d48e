/*
 * Drives the routing table through its public interface, with counting fake handlers in place of
 * connections and a manual clock in place of real time. The five-second deletions run when a test
 * advances the clock, so a test can stop one nanosecond short of a deadline. Close packets land in
 * a vector behind a mutex, where the stub tests read them back. The tests that need real
 * concurrency put a Close on a second thread or let it start its workers, and use events or a lock
 * to order what they observe.
 */
#include "quic/packet_handler_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/event.h"
#include "base/sync.h"
#include "quic/closed_conn.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ConnectionID;
using protocol::ParseConnectionID;

// Repeats one byte four times, so ID(1) is the ID that the log test expects to read as 01010101.
ConnectionID ID(uint8_t b) { return ParseConnectionID(base::Bytes{b, b, b, b}); }

// Counts what the map does to it; destroy may be held back to keep a Close waiting.
class FakeHandler final : public packetHandler {
 public:
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  // Signals `entered` before it waits and records the message after it, so a test can see that
  // Close has arrived while `destroyed` is still empty.
  void destroy(base::Error err) override {
    entered.Fire();
    // The bound ends the wait even if `release` is never fired, so a failing test does not hang;
    // the message is recorded either way.
    if (hold) (void)release.WaitFor(base::seconds(10));
    std::lock_guard lock(mu);
    destroyed.push_back(err.Message());
  }
  void handlePacket(receivedPacket) override { ++packets; }

  bool hold = false;
  base::Event entered;
  base::Event release;
  // Guards `destroyed`, because Close may call destroy for several entries from different threads
  // at once.
  base::Mutex mu;
  std::vector<std::string> destroyed;
  std::atomic<int> packets{0};
};

class PacketHandlerMapTest : public testing::Test {
 protected:
  std::vector<closePacket> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  base::ManualClock clock_;
  base::Mutex mu_;
  std::vector<closePacket> sent_;
  // Declared last and therefore destroyed first: the map's callback and timers refer to `clock_`,
  // `mu_` and `sent_`, which must still exist when it goes.
  std::unique_ptr<packetHandlerMap> map_ = newPacketHandlerMap(
      [this](closePacket p) {
        std::lock_guard lock(mu_);
        sent_.push_back(std::move(p));
      },
      utils::Logger(), clock_);
};

TEST_F(PacketHandlerMapTest, AddNeverOverwrites) {
  auto first = std::make_shared<FakeHandler>();
  auto second = std::make_shared<FakeHandler>();
  EXPECT_TRUE(map_->Add(ID(1), first));
  EXPECT_FALSE(map_->Add(ID(1), second));
  EXPECT_EQ(map_->Get(ID(1)), first);
  EXPECT_EQ(map_->Get(ID(2)), nullptr);

  // Only the client's ID is tested; the second one is overwritten.
  EXPECT_TRUE(map_->Add(ID(3), second));
  // ID(1) is taken, so the whole call is refused, and the next line checks that ID(4) was not
  // added halfway.
  EXPECT_FALSE(map_->AddWithConnID(ID(1), ID(4), second));
  EXPECT_EQ(map_->Get(ID(4)), nullptr);
  // ID(3) belonged to `second` until here; afterwards both IDs lead to `first`.
  EXPECT_TRUE(map_->AddWithConnID(ID(5), ID(3), first));
  EXPECT_EQ(map_->Get(ID(5)), first);
  EXPECT_EQ(map_->Get(ID(3)), first);

  map_->Remove(ID(1));
  EXPECT_EQ(map_->Get(ID(1)), nullptr);
}

TEST_F(PacketHandlerMapTest, ResetTokens) {
  auto first = std::make_shared<FakeHandler>();
  auto second = std::make_shared<FakeHandler>();
  const protocol::StatelessResetToken token{1, 2, 3};
  EXPECT_EQ(map_->GetByResetToken(token), nullptr);
  map_->AddResetToken(token, first);
  // Unlike Add, a second registration of the same token replaces the handler.
  map_->AddResetToken(token, second);
  EXPECT_EQ(map_->GetByResetToken(token), second);
  EXPECT_EQ(map_->GetByResetToken(protocol::StatelessResetToken{}), nullptr);
  map_->RemoveResetToken(token);
  EXPECT_EQ(map_->GetByResetToken(token), nullptr);
}

TEST_F(PacketHandlerMapTest, RetiredIDRoutesForFiveSeconds) {
  auto conn = std::make_shared<FakeHandler>();
  ASSERT_TRUE(map_->Add(ID(1), conn));
  ASSERT_TRUE(map_->Add(ID(2), conn));
  map_->Retire(ID(1));
  // One nanosecond before the deadline the ID still routes, and the next nanosecond completes the
  // 5 s and removes it.
  clock_.Advance(5s - 1ns);
  EXPECT_EQ(map_->Get(ID(1)), conn);
  clock_.Advance(1ns);
  EXPECT_EQ(map_->Get(ID(1)), nullptr);
  // Retirement works per ID: the same handler stays reachable under the ID that was not retired.
  EXPECT_EQ(map_->Get(ID(2)), conn);
}

TEST_F(PacketHandlerMapTest, ClosedLocalConnAnswersForEveryIDThenGoes) {
  auto conn = std::make_shared<FakeHandler>();
  const std::vector<ConnectionID> ids = {ID(1), ID(2), ID(3)};
  for (const ConnectionID& id : ids) ASSERT_TRUE(map_->Add(id, conn));
  // A non-empty close packet selects the stub that answers; the remote-close test passes an empty
  // one and gets the silent stub.
  map_->ReplaceWithClosed(ids, base::Bytes{0x40, 0x1c, 0x99});

  std::shared_ptr<packetHandler> stub = map_->Get(ID(1));
  ASSERT_NE(dynamic_cast<closedLocalConn*>(stub.get()), nullptr);
  EXPECT_EQ(map_->Get(ID(2)), stub);
  EXPECT_EQ(map_->Get(ID(3)), stub);

  // The packets go to ID(2), ID(3), ID(1) and ID(2) in turn. With a counter per ID no counter
  // would pass 2 and all four would be answered; three replies show that the IDs share one count.
  for (int n = 1; n <= 4; ++n) {
    receivedPacket p;
    p.remote_addr = *base::Endpoint::FromIP("192.0.2.1", static_cast<uint16_t>(4000 + n));
    p.info.addr = *base::Endpoint::FromIP("198.51.100.7", 0);
    p.info.if_index = 3;
    map_->Get(ids[n % 3])->handlePacket(std::move(p));
  }
  std::vector<closePacket> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);  // packets 1, 2 and 4, whichever ID they were sent to
  EXPECT_EQ(sent[0].payload, (base::Bytes{0x40, 0x1c, 0x99}));
  EXPECT_EQ(sent[0].addr.String(), "192.0.2.1:4001");
  // The third reply belongs to packet 4, whose port is 4000 + 4, so packet 3 was the one left
  // unanswered.
  EXPECT_EQ(sent[2].addr.String(), "192.0.2.1:4004");
  EXPECT_EQ(sent[2].info.addr.String(), "198.51.100.7:0");
  EXPECT_EQ(sent[2].info.if_index, 3u);
  EXPECT_EQ(conn->packets.load(), 0);

  clock_.Advance(5s);
  for (const ConnectionID& id : ids) EXPECT_EQ(map_->Get(id), nullptr);
}

TEST_F(PacketHandlerMapTest, ClosedRemoteConnSwallowsPackets) {
  auto conn = std::make_shared<FakeHandler>();
  ASSERT_TRUE(map_->Add(ID(1), conn));
  map_->ReplaceWithClosed({ID(1)}, {});
  std::shared_ptr<packetHandler> stub = map_->Get(ID(1));
  ASSERT_NE(dynamic_cast<closedRemoteConn*>(stub.get()), nullptr);
  // Four packets would have drawn three replies from the local stub, so an empty queue tells the
  // two kinds apart.
  for (int i = 0; i < 4; ++i) stub->handlePacket(receivedPacket{});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(conn->packets.load(), 0);

  // An empty list routes nothing new, yet its deletion is armed like any other.
  map_->ReplaceWithClosed({}, {});
  // One timer for each of the two ReplaceWithClosed calls, not one for each ID.
  EXPECT_EQ(clock_.PendingTimers(), 2u);
  clock_.Advance(5s);
  EXPECT_EQ(map_->Get(ID(1)), nullptr);
}

TEST_F(PacketHandlerMapTest, CloseDestroysOncePerIDAndStopsDeletions) {
  auto conn = std::make_shared<FakeHandler>();
  auto other = std::make_shared<FakeHandler>();
  for (uint8_t b = 1; b <= 3; ++b) ASSERT_TRUE(map_->Add(ID(b), conn));
  ASSERT_TRUE(map_->Add(ID(9), other));
  // A retired entry stays in the table until its timer fires, so Close still has to destroy it.
  map_->Retire(ID(9));
  map_->Close(base::Error("transport closed"));
  EXPECT_EQ(conn->destroyed, (std::vector<std::string>(3, "transport closed")));
  EXPECT_EQ(other->destroyed, (std::vector<std::string>{"transport closed"}));
  // No timer outlives the close; the tables keep their entries.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(10s);
  // Twice the retirement delay has passed, so the entry would be gone if its timer had survived
  // Close.
  EXPECT_EQ(map_->Get(ID(9)), other);
  map_->Retire(ID(1));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// What a flood leaves behind: a thousand half-open connections, each under two IDs. Close
// reaches every entry on a few threads, not on one thread per entry.
TEST_F(PacketHandlerMapTest, CloseOfAThousandConnectionsUsesAFewThreads) {
  class ThreadRecorder final : public packetHandler {
   public:
    explicit ThreadRecorder(std::function<void()> on_destroy) : onDestroy_(std::move(on_destroy)) {}
    void closeWithTransportError(qerr::TransportErrorCode) override {}
    void destroy(base::Error) override { onDestroy_(); }
    void handlePacket(receivedPacket) override {}

   private:
    std::function<void()> onDestroy_;
  };
  base::Mutex mu;
  std::set<std::thread::id> threads;
  size_t calls = 0;
  auto record = [&] {
    // Long enough that a thread per entry would still be alive when the next one starts.
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++calls;
  };
  constexpr uint32_t kConns = 1000;
  for (uint32_t i = 0; i < kConns; ++i) {
    base::Bytes client(8), own(8);
    // Both IDs start with the counter, and the last byte, 1 in `own`, tells them apart. The loop
    // thus adds 2000 distinct entries and no AddWithConnID is refused.
    base::StoreUint32(client, i);
    base::StoreUint32(own, i);
    own[7] = 1;
    ASSERT_TRUE(map_->AddWithConnID(ParseConnectionID(client), ParseConnectionID(own),
                                    std::make_shared<ThreadRecorder>(record)));
  }
  map_->Close(base::Error("transport closed"));
  // Read without the lock, which is fine because Close has waited for its workers.
  EXPECT_EQ(calls, 2 * kConns);
  // The thread that calls Close does part of the work, so it counts towards the limit as well.
  EXPECT_LE(threads.size(), packetHandlerMap::kCloseWorkers);
  EXPECT_GT(threads.size(), 1u);  // the waits still overlap
}

TEST_F(PacketHandlerMapTest, SecondCloseReturnsAtOnce) {
  auto conn = std::make_shared<FakeHandler>();
  // Set before the second thread starts, so that thread is sure to see it.
  conn->hold = true;
  ASSERT_TRUE(map_->Add(ID(1), conn));
  std::thread first([&] { map_->Close(base::Error("first")); });
  // Without this wait the second Close could overtake the first and become the one that destroys
  // the handler.
  ASSERT_TRUE(conn->entered.WaitFor(base::seconds(10)));
  map_->Close(base::Error("second"));  // returns while the first is still waiting
  {
    std::lock_guard lock(conn->mu);
    EXPECT_TRUE(conn->destroyed.empty());
  }
  conn->release.Fire();
  first.join();
  // A single entry shows that the second Close did not destroy the handler again.
  EXPECT_EQ(conn->destroyed, (std::vector<std::string>{"first"}));
}

TEST_F(PacketHandlerMapTest, DestroyMayUseTheMap) {
  // A connection removes its own IDs while it is destroyed: the map's lock is free by then.
  class SelfRemoving final : public packetHandler {
   public:
    explicit SelfRemoving(packetHandlerMap& map) : map_(map) {}
    void closeWithTransportError(qerr::TransportErrorCode) override {}
    // Would deadlock if Close held the map's lock while it calls destroy.
    void destroy(base::Error) override { map_.Remove(ID(1)); }
    void handlePacket(receivedPacket) override {}

   private:
    packetHandlerMap& map_;
  };
  ASSERT_TRUE(map_->Add(ID(1), std::make_shared<SelfRemoving>(*map_)));
  map_->Close(base::Error("closing"));
  EXPECT_EQ(map_->Get(ID(1)), nullptr);
}

TEST(PacketHandlerMapLogTest, Texts) {
  base::ManualClock clock;
  auto map = newPacketHandlerMap([](closePacket) {}, utils::Logger(utils::LogLevel::kDebug), clock);
  auto conn = std::make_shared<FakeHandler>();
  // Capturing starts before the first call that logs and ends before Close, so the checks see the
  // four operations in between.
  testing::internal::CaptureStderr();
  (void)map->Add(ID(1), conn);
  (void)map->Add(ID(1), conn);
  map->Retire(ID(1));
  map->ReplaceWithClosed({ID(2), ID(3)}, {});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("Adding connection ID 01010101.\n"));
  EXPECT_THAT(log, testing::HasSubstr("Not adding connection ID 01010101, as it already exists."));
  EXPECT_THAT(log, testing::HasSubstr("Retiring connection ID 01010101 in 5s."));
  EXPECT_THAT(log, testing::HasSubstr("Replacing connection for connection IDs [02020202 03030303] "
                                      "with a closed connection."));
  map->Close(base::Error("closing"));
}

TEST(PacketHandlerMapUsageLoggerTest, StopsWithTheMap) {
  base::ManualClock clock;
  auto map = newPacketHandlerMap([](closePacket) {}, utils::Logger(utils::LogLevel::kDebug), clock);
  // The ticker is armed by a separate task. Without this wait the final count could be zero simply
  // because the ticker had not started yet.
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));  // the logger's ticker
  map->Close(base::Error("closing"));
  map.reset();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace quic
