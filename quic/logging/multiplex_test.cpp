/*
 * Checks the two outcomes of multiplexing: short lists are handed through without a new record,
 * and longer ones give a joined record. The joined cases use members that set a single callback
 * each and append to a local vector, so the vector's content shows who was called and in what
 * order. The vector is captured by reference and has to outlive the tracers' last call.
 */
#include "quic/logging/multiplex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quic::logging {
namespace {

// Counts the slots that hold a callback by folding over their bool conversions. The slots are
// listed by hand, so a new one has to be added here as well as to the expected total.
int present(const ConnectionTracer& t) {
  auto count = [](const auto&... slot) {
    return (static_cast<int>(static_cast<bool>(slot)) + ...);
  };
  return count(t.StartedConnection, t.NegotiatedVersion, t.SentTransportParameters,
               t.ReceivedTransportParameters, t.RestoredTransportParameters, t.ChoseALPN,
               t.SentLongHeaderPacket, t.SentShortHeaderPacket, t.ReceivedLongHeaderPacket,
               t.ReceivedShortHeaderPacket, t.ReceivedRetry, t.ReceivedVersionNegotiationPacket,
               t.BufferedPacket, t.DroppedPacket, t.UpdatedMTU, t.ClosedConnection, t.Close,
               t.UpdatedMetrics, t.AcknowledgedPacket, t.LostPacket, t.UpdatedPTOCount,
               t.SetLossTimer, t.LossTimerExpired, t.LossTimerCanceled, t.UpdatedCongestionState,
               t.ECNStateUpdated, t.UpdatedKeyFromTLS, t.DroppedEncryptionLevel, t.UpdatedKey,
               t.DroppedKey, t.Debug);
}

TEST(MultiplexedTracerTest, NoneOrOneMemberIsHandedThrough) {
  EXPECT_EQ(NewMultiplexedConnectionTracer({}), nullptr);
  EXPECT_EQ(NewMultiplexedConnectionTracer({nullptr, nullptr}), nullptr);
  auto only = std::make_shared<ConnectionTracer>(ConnectionTracer{.Close = [] {}});
  // Comparing shared pointers compares addresses, so this proves the same record is returned and
  // not an equal one.
  EXPECT_EQ(NewMultiplexedConnectionTracer({only}), only);
  // An absent member does not make a joined record of the one that is there.
  EXPECT_EQ(NewMultiplexedConnectionTracer({nullptr, only}), only);
}

TEST(MultiplexedTracerTest, JoinedRecordHasEverySlotAndReachesOnlyMembersThatWantIt) {
  std::vector<std::string> calls;
  auto started = std::make_shared<ConnectionTracer>(ConnectionTracer{
      .StartedConnection = [&](const base::Endpoint&, const base::Endpoint&,
                               const protocol::ConnectionID&,
                               const protocol::ConnectionID&) { calls.push_back("started"); }});
  auto closed = std::make_shared<ConnectionTracer>(
      ConnectionTracer{.ClosedConnection = [&](const base::Error&) { calls.push_back("closed"); }});
  auto joined = NewMultiplexedConnectionTracer({started, closed});
  ASSERT_NE(joined, nullptr);
  EXPECT_NE(joined, started);
  // The two members fill only one slot each, yet all 31 are callable in the joined record.
  EXPECT_EQ(present(*joined), 31);

  // Neither member sets this slot, so the call must pass over both without throwing or recording
  // anything.
  joined->LossTimerCanceled();
  EXPECT_TRUE(calls.empty());
  const base::Endpoint local = *base::Endpoint::FromIP("127.0.0.1", 1);
  joined->StartedConnection(local, local, protocol::ConnectionID{}, protocol::ConnectionID{});
  // Only the first member has this callback; the second is skipped.
  EXPECT_EQ(calls, std::vector<std::string>{"started"});
  joined->ClosedConnection(base::Error("gone"));
  EXPECT_EQ(calls, (std::vector<std::string>{"started", "closed"}));
}

TEST(MultiplexedTracerTest, MembersAreCalledInListOrderWithTheSameArguments) {
  struct Call {
    int member;
    std::string name;
    std::string message;
    // Keeps the address of the characters seen by the member, which tells a passed-through view
    // from one of copied text.
    const void* name_data;
  };
  std::vector<Call> calls;
  // Builds a tracer that tags its calls with a number, so that the order of entries reveals the
  // order of members.
  auto recorder = [&](int member) {
    return std::make_shared<ConnectionTracer>(ConnectionTracer{
        .Debug = [&calls, member](std::string_view name, std::string_view message) {
          calls.push_back({member, std::string(name), std::string(message), name.data()});
        }});
  };
  std::vector<std::shared_ptr<ConnectionTracer>> members = {recorder(1), recorder(2), recorder(3)};
  auto joined = NewMultiplexedConnectionTracer(members);
  // The list is kept: the members live as long as the joined record.
  members.clear();
  // A named string keeps its buffer in place until the address comparison below.
  const std::string name = "pacer";
  joined->Debug(name, "blocked");
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Members are numbered from 1 and entries from 0, so entry 0 must come from member 1.
    EXPECT_EQ(calls[i].member, i + 1);
    EXPECT_EQ(calls[i].name, "pacer");
    EXPECT_EQ(calls[i].message, "blocked");
    // The very argument, not a copy, reaches each member.
    EXPECT_EQ(calls[i].name_data, name.data());
  }
}

}  // namespace
}  // namespace quic::logging
