/*
 * Runs the retransmission table on made-up times, without a socket or a real clock. One test walks
 * a single request through its whole schedule up to expiry, the other fills the table and matches
 * answers by ID.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/transactions.h"

#include <gtest/gtest.h>

#include <vector>

namespace p2p::webrtc::ice {
namespace {

using namespace std::chrono_literals;

TEST(TransactionsTest, ResendsWithDoublingWaitsThenGivesUp) {
  Transactions table;
  const base::Time start{base::hours(1)};
  ASSERT_TRUE(table.Add(TransactionId{1}, Purpose{.pair = 3, .nominate = true, .consent = false},
                        {0xAA}, start));
  // Seven sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, the answer awaited until 39.5 s.
  const base::Duration resends[] = {500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
  for (base::Duration at : resends) {
    SCOPED_TRACE(at.count());
    ASSERT_EQ(table.NextDeadline(), start + at);
    std::vector<const Transaction*> resend;
    std::vector<Purpose> expired;
    // One millisecond early nothing may happen; the call must also leave the schedule untouched,
    // or the next one would not find the request due.
    table.Due(start + at - 1ms, resend, expired);
    EXPECT_TRUE(resend.empty());
    table.Due(start + at, resend, expired);
    ASSERT_EQ(resend.size(), 1u);
    EXPECT_EQ(resend[0]->request, base::Bytes{0xAA});
    EXPECT_TRUE(expired.empty());
  }
  // The last resend at 31.5 s plus 16 waits of 0.5 s gives 39.5 s.
  EXPECT_EQ(table.NextDeadline(), start + 39500ms);
  std::vector<const Transaction*> resend;
  std::vector<Purpose> expired;
  table.Due(start + 39500ms, resend, expired);
  EXPECT_TRUE(resend.empty());
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].pair, 3u);
  EXPECT_TRUE(expired[0].nominate);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(TransactionsTest, AnswersTakeByIdAndTheTableIsBounded) {
  Transactions table;
  const base::Time now{};
  for (size_t i = 0; i < Transactions::kMaxInFlight; ++i) {
    TransactionId id{};
    // One byte is enough for distinct IDs, as the limit is 64. It also leaves 0xFF unused for the
    // insert that must be refused.
    id[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(table.Add(id, Purpose{.pair = i, .nominate = false, .consent = false}, {}, now));
  }
  EXPECT_FALSE(table.Add(TransactionId{0xFF}, Purpose{}, {}, now));
  TransactionId fifth{};
  fifth[0] = 5;
  auto t = table.Take(fifth);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->purpose.pair, 5u);
  EXPECT_FALSE(table.Take(fifth).has_value());  // a duplicate answer finds nothing
  // Taking the fifth entry freed a slot, so the insert refused above now succeeds.
  EXPECT_TRUE(table.Add(TransactionId{0xFF}, Purpose{}, {}, now));
}

}  // namespace
}  // namespace p2p::webrtc::ice
