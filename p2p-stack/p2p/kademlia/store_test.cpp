/*
 * Tests the store without a server, mostly on real files in a temporary directory. The tests close
 * and reopen a file to check age and bounds, open unusable paths, and follow garbage collection
 * round by round. Time moves only through a manual clock; for the collection tests the collector
 * runs in a task while the test thread advances that clock or cancels the context it waits on.
 */
#include "p2p-stack/p2p/kademlia/store.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace p2p::kademlia {
namespace {

using namespace std::chrono_literals;

peer::ID NewID() { return peer::testing::NewNodeKey().id; }

TEST(StoreTest, FileInAFreshDirectoryOutlivesARestartWithItsAgeAndBounds) {
  base::testing::TempDir tmp;
  base::ManualClock clock;
  // Several levels are missing here, so Open has to make the parents as well.
  const std::string dir = tmp.Join("tmp/.dp/dht-datastore");
  const StoreLimits limits{.max_records_per_peer = 2};
  const peer::ID writer = NewID(), provider = NewID();
  {
    // The scope destroys the store and so closes the file, which stands in for the end of a
    // process.
    auto store = Store::Open(clock, dir, limits);
    ASSERT_TRUE(store.has_value()) << store.error();
    // A zero byte and a byte that is not valid UTF-8 show that values are kept as blobs; the
    // explicit length keeps the literal from ending at the zero.
    ASSERT_TRUE((*store)->PutValue("/k/1", std::string("v\0\xff", 3), writer));
    ASSERT_TRUE((*store)->PutValue("/k/2", "two", writer));
    ASSERT_TRUE((*store)->AddProvider("/p", provider));
  }
  for (const std::string& d : {tmp.Join("tmp/.dp"), dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / kStoreFile));

  clock.Advance(kRecordTTL - 1min);
  auto store = Store::Open(clock, dir, limits);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ((*store)->GetValue("/k/1"), std::string("v\0\xff", 3)) << "bytes kept as they were";
  EXPECT_THAT((*store)->GetProviders("/p"), testing::ElementsAre(provider));
  auto third = (*store)->PutValue("/k/3", "three", writer);
  ASSERT_FALSE(third.has_value()) << "the writer's two records still count after the restart";
  EXPECT_EQ(third.error().Message(), "record store full");

  clock.Advance(1min);
  EXPECT_FALSE((*store)->GetValue("/k/2").has_value()) << "6 h after the writing, not the restart";
  EXPECT_TRUE((*store)->GetProviders("/p").empty());
  // Two records and one provider entry; the refused third record left nothing behind.
  EXPECT_EQ((*store)->CollectExpired().value(), 3u);
  EXPECT_TRUE((*store)->PutValue("/k/3", "three", writer)) << "room again after the collection";
}

TEST(StoreTest, OpenFailsClearlyOnABadDirectoryOrFile) {
  base::testing::TempDir tmp;
  base::ManualClock clock;
  tmp.WriteFile("plain", "not a directory");
  // The file exists and can be opened, so the failure must come from its content once the schema
  // is run.
  tmp.WriteFile(std::string("garbage/") + kStoreFile, std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::string dir;
    const char* error;
  };
  const Case cases[] = {
      {"a file where the directory goes", tmp.Join("plain/dht"), "mkdir"},
      {"a store file that is not a database", tmp.Join("garbage"), "not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::Open(clock, c.dir);
    ASSERT_FALSE(store.has_value());
    EXPECT_THAT(store.error().Message(), testing::HasSubstr(c.error));
  }
}

// Fills the file with records of `count` peers, then lets them expire.
void FillAndExpire(base::ManualClock& clock, Store& store, int count) {
  // Each record comes from a new peer, so the per-peer bound is not reached, and large values make
  // many pages free after deletion.
  const std::string value(16 * 1024, 'v');
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(store.PutValue(fmt::format("/k/{}", i), value, NewID()));
  }
  clock.Advance(kRecordTTL);
}

TEST(StoreTest, CollectionReclaimsSpaceInRoundsHalfASecondApart) {
  base::testing::TempDir tmp;
  base::ManualClock clock;
  auto store = Store::Open(clock, tmp.Path());
  ASSERT_TRUE(store.has_value()) << store.error();
  // An ASSERT inside the helper returns from the helper alone; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(FillAndExpire(clock, **store, 200));
  const auto file = std::filesystem::path(tmp.Path()) / kStoreFile;
  const auto full_size = std::filesystem::file_size(file);

  base::Result<int> rounds;
  int gaps = 0;
  {
    base::Task gc([&](const base::Context& ctx) { rounds = (*store)->CollectGarbage(ctx); });
    // Each gap between rounds is one timer of the store's; the next round waits for it.
    while (!gc.WaitFor(10ms)) {
      // No timer means the collector is still busy with a round or about to finish, so the clock
      // must not move yet.
      if (clock.PendingTimers() == 0) continue;
      const base::Time before = clock.Now();
      clock.Advance(kReclaimRoundGap);
      EXPECT_EQ(clock.Now() - before, kReclaimRoundGap);
      ++gaps;
    }
  }
  ASSERT_TRUE(rounds.has_value()) << rounds.error();
  // 200 values of 16 KiB free about 800 pages, 256 of which go back per round.
  EXPECT_GE(*rounds, 3);
  // The first round needs no wait, so three rounds have two gaps, four have three.
  EXPECT_EQ(gaps, *rounds - 1);
  EXPECT_LT((*store)->FreeRatio(), kReclaimFreeRatio);
  EXPECT_EQ((*store)->Size(), 0u);
  EXPECT_LT(std::filesystem::file_size(file), full_size / 4);

  // The free share is already below the threshold, so the loop is not entered and no timer is set
  // that would block this thread.
  auto again = (*store)->CollectGarbage(base::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0) << "nothing left to reclaim";
}

TEST(StoreTest, CollectionEndsBetweenRoundsWithTheContextsCause) {
  base::ManualClock clock;
  auto store = Store::Open(clock, "");
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_NO_FATAL_FAILURE(FillAndExpire(clock, **store, 200));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<int> rounds;
  {
    base::Task gc([&, c = ctx](const base::Context&) { rounds = (*store)->CollectGarbage(c); });
    // A pending timer proves that the first round is over and the collector waits in the gap,
    // which is where cancelling must take effect.
    ASSERT_TRUE(clock.AwaitTimers(1, 5s)) << "waiting for the second round";
    cancel();
    ASSERT_TRUE(gc.WaitFor(5s));
  }
  ASSERT_FALSE(rounds.has_value());
  EXPECT_TRUE(rounds.error().Is(base::kCanceled));
  EXPECT_EQ((*store)->Size(), 0u) << "the expired rows went before the first round";
}

}  // namespace
}  // namespace p2p::kademlia
