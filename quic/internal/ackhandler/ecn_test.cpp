/*
 * Drives an ecnTracker as a sender would, asking for a mark and reporting the packet sent with it,
 * then feeds it scripted ACK counts and losses. The fixture numbers packets from 0 and records the
 * state changes seen by the tracer, so tests can check marks, congestion results and transitions.
 * The failure table uses a fresh tracker for each scenario. ECN counts are running totals
 * throughout, so a later ACK includes what earlier ones reported.
 */
#include "quic/internal/ackhandler/ecn.h"

#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace quic::ackhandler {
namespace {

using logging::ECNState;
using logging::ECNStateTrigger;
using protocol::ECN;
using protocol::PacketNumber;

using Transition = std::pair<ECNState, ECNStateTrigger>;

class EcnTrackerTest : public testing::Test {
 protected:
  EcnTrackerTest() {
    // Set after tracker_ was constructed, which works because the tracker looks the callback up
    // through its pointer at each state change.
    tracer_.ECNStateUpdated = [this](ECNState s, ECNStateTrigger t) {
      transitions_.emplace_back(s, t);
    };
  }

  // Sends `n` short-header packets with whatever mark the tracker asks for; returns the marks.
  std::vector<ECN> Send(int n) {
    std::vector<ECN> marks;
    for (int i = 0; i < n; ++i) {
      // Mode has to come before SentPacket: its first call starts testing, and a packet sent in
      // the initial state would not be recorded as a testing packet.
      const ECN mark = tracker_.Mode();
      tracker_.SentPacket(next_pn_++, mark);
      marks.push_back(mark);
    }
    return marks;
  }

  [[nodiscard]] ECNStateTrigger LastTrigger() const {
    return transitions_.empty() ? ECNStateTrigger::kNone : transitions_.back().second;
  }
  // Looking at the last transition is enough, since the tracker reports nothing more once it has
  // failed.
  [[nodiscard]] bool Failed() const {
    return !transitions_.empty() && transitions_.back().first == ECNState::kFailed;
  }

  // Declared before tracker_, which holds a pointer to it, so that the tracker is destroyed first.
  logging::ConnectionTracer tracer_;
  std::vector<Transition> transitions_;
  ecnTracker tracker_{&tracer_, utils::Logger()};
  PacketNumber next_pn_ = 0;
};

std::vector<ECN> Repeat(ECN mark, int n) { return std::vector<ECN>(n, mark); }

TEST_F(EcnTrackerTest, TestsWithTenPacketsThenWaitsForConfirmation) {
  EXPECT_EQ(Send(10), Repeat(ECN::kECT0, 10));
  EXPECT_EQ(Send(3), Repeat(ECN::kNon, 3));

  // The ACK of the 11th and 12th packets alone cannot confirm: they carried no mark.
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{10, 11}, 0, 0, 0));
  EXPECT_EQ(Send(1), Repeat(ECN::kNon, 1));

  // Three marked packets and an ECT(0) total of 3 agree, and 0 to 2 lie in the testing range, so
  // this ACK confirms the path.
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{0, 1, 2}, 3, 0, 0));
  EXPECT_EQ(Send(5), Repeat(ECN::kECT0, 5));
  EXPECT_EQ(transitions_, (std::vector<Transition>{{ECNState::kTesting, ECNStateTrigger::kNone},
                                                   {ECNState::kUnknown, ECNStateTrigger::kNone},
                                                   {ECNState::kCapable, ECNStateTrigger::kNone}}));
}

TEST_F(EcnTrackerTest, ConfirmsWhileStillTesting) {
  Send(4);
  // Only packets 0 to 3 are out, so the testing range has no end yet and confirmation skips the
  // unknown state altogether.
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{0}, 1, 0, 0));
  // Capable from now on: no Not-ECT gap after the tenth packet.
  EXPECT_EQ(Send(12), Repeat(ECN::kECT0, 12));
}

// Each scenario ends with ECN switched off by one particular check.
TEST_F(EcnTrackerTest, FailureTriggers) {
  struct Ack {
    std::vector<PacketNumber> pns;
    int64_t ect0, ect1, ce;
  };
  struct Lost {
    int count;  // the first `count` packets
  };
  struct Case {
    const char* name;
    std::vector<std::variant<Ack, Lost>> events;
    ECNStateTrigger trigger;
  };
  // Packets 0 to 9 go out as ECT(0) before the events run, which fixes the numbers here: a total
  // of 11 is one more than was sent, three packets acknowledged with 1 + 1 new counts fall one
  // short, and nine lost plus one CE account for all ten.
  const Case cases[] = {
      {"marks bleached: ECT(0) packet acknowledged without counts",
       {Ack{{0, 1}, 0, 0, 0}},
       ECNStateTrigger::kACKWithoutECNCounts},
      {"the tenth packet is an ECT(0) packet too",
       {Ack{{9}, 0, 0, 0}},
       ECNStateTrigger::kACKWithoutECNCounts},
      {"more ECT(0) than sent", {Ack{{0}, 11, 0, 0}}, ECNStateTrigger::kMoreECNCountsThanSent},
      {"ECT(1) never sent", {Ack{{0}, 0, 1, 0}}, ECNStateTrigger::kMoreECNCountsThanSent},
      {"ECT(0) count went down",
       {Ack{{0, 1}, 2, 0, 0}, Ack{{2}, 1, 0, 0}},
       ECNStateTrigger::kCountsDecreased},
      {"CE count went down",
       {Ack{{0, 1}, 1, 0, 1}, Ack{{2}, 2, 0, 0}},
       ECNStateTrigger::kCountsDecreased},
      {"fewer new counts than ECT(0) packets acknowledged",
       {Ack{{0, 1, 2}, 1, 0, 1}},
       ECNStateTrigger::kFewerNewCountsThanAcked},
      {"all testing packets lost", {Lost{10}}, ECNStateTrigger::kAllTestingPacketsLost},
      {"nine lost, the tenth came back CE",
       {Lost{9}, Ack{{9}, 0, 0, 1}},
       ECNStateTrigger::kManglingDetected},
      {"every testing packet CE",
       {Ack{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, 10}},
       ECNStateTrigger::kManglingDetected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ConnectionTracer tracer;
    ECNStateTrigger trigger = ECNStateTrigger::kNone;
    int failures = 0;
    tracer.ECNStateUpdated = [&](ECNState s, ECNStateTrigger t) {
      // The testing and unknown transitions of every run are ignored, so the counter shows that
      // failure is reported exactly once.
      if (s != ECNState::kFailed) return;
      trigger = t;
      ++failures;
    };
    ecnTracker tracker(&tracer, utils::Logger());
    for (PacketNumber pn = 0; pn < 10; ++pn) tracker.SentPacket(pn, tracker.Mode());
    bool congestion = false;
    for (const auto& event : c.events) {
      if (const auto* ack = std::get_if<Ack>(&event)) {
        // Each ACK overwrites the result, so the check after the loop concerns the last one. In
        // the case where the CE count goes down, the first ACK confirms the path with a new CE and
        // does return true.
        congestion = tracker.HandleNewlyAcked(ack->pns, ack->ect0, ack->ect1, ack->ce);
      } else {
        for (PacketNumber pn = 0; pn < std::get<Lost>(event).count; ++pn) tracker.LostPacket(pn);
      }
    }
    EXPECT_FALSE(congestion);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(trigger, c.trigger);
    EXPECT_EQ(tracker.Mode(), ECN::kNon);
    // Failed is final: later counts are ignored, and a socket without ECN is acceptable.
    EXPECT_FALSE(tracker.HandleNewlyAcked(std::vector<PacketNumber>{10}, 10, 0, 5));
    tracker.SentPacket(10, ECN::kUnsupported);
    EXPECT_EQ(failures, 1);
  }
}

TEST_F(EcnTrackerTest, SomeTestingPacketsLostIsNoFailure) {
  Send(10);
  // Testing is over, so each loss is weighed at once: 5 of 10 lost is not all of them, and with no
  // CE the mangling sum stays at 5.
  for (PacketNumber pn = 0; pn < 5; ++pn) tracker_.LostPacket(pn);
  EXPECT_FALSE(Failed());
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{5, 6}, 2, 0, 0));
  EXPECT_EQ(tracker_.Mode(), ECN::kECT0);
}

TEST_F(EcnTrackerTest, CongestionOnlyOnceCapable) {
  Send(10);
  // CE on an unconfirmed path: counted, not acted on.
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{0}, 0, 0, 1));
  EXPECT_FALSE(Failed());
  // Confirmed by the ECT(0) count of the second packet, no new CE.
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{1}, 1, 0, 1));
  // Both totals rise from 1 to 2, which covers the two packets; with the path confirmed, the new
  // CE now signals congestion.
  EXPECT_TRUE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{2, 3}, 2, 0, 2));
  // The CE total is still 2, and only a rise signals congestion.
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{4}, 3, 0, 2));
  EXPECT_TRUE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{5}, 3, 0, 3));
}

TEST_F(EcnTrackerTest, PacketsAfterConfirmationCountAsMarked) {
  Send(12);  // packets 10 and 11 go out Not-ECT
  // Packets 10 and 11 carried no mark, so a single ECT(0) count is enough for this ACK and
  // confirms the path through packet 0.
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{0, 10, 11}, 1, 0, 0));
  Send(2);  // 12 and 13: ECT(0) again
  EXPECT_FALSE(Failed());
  // Acknowledging 12 and 13 without raising the counts is a lie about marked packets.
  EXPECT_FALSE(tracker_.HandleNewlyAcked(std::vector<PacketNumber>{12, 13}, 2, 0, 0));
  // The ECT(0) total went from 1 to 2 while two marked packets were acknowledged, and 1 new count
  // is fewer than 2.
  EXPECT_TRUE(Failed());
  EXPECT_EQ(LastTrigger(), ECNStateTrigger::kFewerNewCountsThanAcked);
}

TEST(EcnTrackerDeathTest, MarksNeverAskedFor) {
  ecnTracker tracker(nullptr, utils::Logger());
  (void)tracker.Mode();
  // Mode has moved the tracker to testing, and an unsupported mark is accepted only after failure.
  // EXPECT_DEATH runs its statement in a child process, so the second check starts from the same
  // tracker state.
  EXPECT_DEATH(tracker.SentPacket(0, ECN::kUnsupported), "didn't expect ECN to be unsupported");
  EXPECT_DEATH(tracker.SentPacket(0, ECN::kCE), "sent packet with unexpected ECN marking: CE");
}

}  // namespace
}  // namespace quic::ackhandler
