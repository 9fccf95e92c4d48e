/*
 * Checks the sent packet history through its public methods. Record turns a short script into sent
 * packets numbered from 0, the tests then remove, lose or walk them, and Visited reads back which
 * slots are still filled. Len is compared as well in places, because empty slots count in it but
 * do not show up in a walk. The death test at the end covers numbers recorded out of order.
 */
#include "quic/internal/ackhandler/sent_packet_history.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quic::ackhandler {
namespace {

using protocol::PacketNumber;

std::unique_ptr<packet> Packet(PacketNumber pn) {
  auto p = GetPacket();
  p->PacketNumber = pn;
  return p;
}

// A script of what was sent, one letter per number from 0: 'a' ACK-eliciting, 'n' no ACK
// needed, 's' skipped, 'm' path-MTU probe, 'p' path probe.
void Record(sentPacketHistory& h, std::string_view script) {
  PacketNumber pn = 0;
  for (char c : script) {
    std::unique_ptr<packet> p = Packet(pn);
    switch (c) {
      case 'a':
        h.SentAckElicitingPacket(std::move(p));
        break;
      case 'n':
        h.SentNonAckElicitingPacket(pn);
        break;
      case 's':
        h.SkippedPacket(pn);
        break;
      case 'm':
        p->IsPathMTUProbePacket = true;
        h.SentAckElicitingPacket(std::move(p));
        break;
      case 'p':
        p->isPathProbePacket = true;
        h.SentPathProbePacket(std::move(p));
        break;
      default:
        // FAIL returns from Record alone, which gtest allows only in a function returning void;
        // the calling test goes on after it.
        FAIL() << "unknown script letter " << c;
    }
    ++pn;
  }
}

std::vector<PacketNumber> Visited(sentPacketHistory& h) {
  std::vector<PacketNumber> pns;
  h.Packets([&](packet& p) {
    pns.push_back(p.PacketNumber);
    return true;
  });
  return pns;
}

TEST(SentPacketHistoryTest, RemovalTrimsTheWindow) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<PacketNumber> removed;
    std::vector<PacketNumber> left;  // the filled slots
    size_t len;
  };
  // For "anna", removing 0 empties slot 0, and the trim goes on through the empty slots of 1 and 2
  // until packet 3 is in front, so one slot is left. For "assa", removing 3 clears 2 and 1 but
  // stops at packet 0, so all four slots remain.
  const Case cases[] = {
      {"a leading packet without ACK gets no slot", "naa", {}, {1, 2}, 2},
      {"trailing packets without ACK keep slots", "ann", {}, {0}, 3},
      {"removing the first slot drops the empty slots after it", "anna", {0}, {3}, 1},
      {"removing in the middle keeps the window", "aaa", {1}, {0, 2}, 3},
      {"skips right before a removed packet go too", "assa", {3}, {0}, 4},
      {"and reaching the first slot trims them", "ssa", {2}, {}, 0},
      {"a skip not directly before stays", "asaa", {3}, {0, 1, 2}, 4},
      {"last packet removed empties the history", "ana", {2, 0}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sentPacketHistory h;
    Record(h, c.script);
    for (PacketNumber pn : c.removed) {
      auto removed = h.Remove(pn);
      ASSERT_TRUE(removed.has_value()) << removed.error().Message();
      ASSERT_NE(*removed, nullptr);
      EXPECT_EQ((*removed)->PacketNumber, pn);
    }
    EXPECT_EQ(Visited(h), c.left);
    EXPECT_EQ(h.Len(), c.len);
    // An empty window reports the invalid number, -1; otherwise the first slot is filled, so the
    // first number visited is also the lowest.
    EXPECT_EQ(h.LowestPacketNumber(), c.left.empty() ? -1 : c.left.front());
  }
}

TEST(SentPacketHistoryTest, DeclareLostLeavesSkipsBeforeIt) {
  sentPacketHistory h;
  Record(h, "asa");
  // Index 2 is not the front, so nothing is trimmed and the emptied slot stays inside the window;
  // the second call for 2 below still finds that slot and returns its null.
  std::unique_ptr<packet> lost = h.DeclareLost(2);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->PacketNumber, 2);
  EXPECT_EQ(Visited(h), (std::vector<PacketNumber>{0, 1}));
  EXPECT_EQ(h.DeclareLost(2), nullptr) << "already gone";
  ASSERT_NE(h.DeclareLost(0), nullptr);
  EXPECT_EQ(Visited(h), (std::vector<PacketNumber>{1})) << "the skip is the first slot now";
}

TEST(SentPacketHistoryTest, NumbersOutsideTheWindow) {
  sentPacketHistory h;
  auto removed = h.Remove(0);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Message(), "packet 0 not found in sent packet history");

  Record(h, "aaa");
  ASSERT_TRUE(h.Remove(0).has_value());
  // The window now holds 1 and 2: 0 lies below it, 3 is the first number past it (3 - 1 = 2, the
  // size), and 1000 is far beyond.
  for (PacketNumber pn : {PacketNumber{0}, PacketNumber{3}, PacketNumber{1000}}) {
    SCOPED_TRACE(pn);
    removed = h.Remove(pn);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().Message(),
              fmt::format("packet {} not found in sent packet history", pn));
    EXPECT_EQ(h.DeclareLost(pn), nullptr);
  }
  EXPECT_EQ(Visited(h), (std::vector<PacketNumber>{1, 2}));
}

TEST(SentPacketHistoryTest, OnlyRegularPacketsAreOutstanding) {
  sentPacketHistory h;
  Record(h, "smpa");
  EXPECT_TRUE(h.HasOutstandingPackets());
  ASSERT_NE(h.FirstOutstanding(), nullptr);
  EXPECT_EQ(h.FirstOutstanding()->PacketNumber, 3);
  ASSERT_NE(h.DeclareLost(3), nullptr);
  EXPECT_FALSE(h.HasOutstandingPackets());
  EXPECT_EQ(h.FirstOutstanding(), nullptr);
  // Losing 3 emptied the last slot, but trimming works from the front only, where the skip still
  // stands.
  EXPECT_EQ(h.Len(), 4u) << "skip, MTU probe and probe placeholder keep the window open";
}

TEST(SentPacketHistoryTest, PathProbesKeepSendOrderInTheirOwnList) {
  sentPacketHistory h;
  Record(h, "apapp");
  EXPECT_TRUE(h.HasOutstandingPathProbes());
  ASSERT_NE(h.FirstOutstandingPathProbe(), nullptr);
  EXPECT_EQ(h.FirstOutstandingPathProbe()->PacketNumber, 1);

  std::unique_ptr<packet> probe = h.RemovePathProbe(3);
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(probe->isPathProbePacket);
  EXPECT_EQ(h.RemovePathProbe(3), nullptr) << "removed once only";
  EXPECT_EQ(h.RemovePathProbe(2), nullptr) << "not a probe";

  std::vector<PacketNumber> probes;
  h.PathProbes([&](const packet& p) {
    probes.push_back(p.PacketNumber);
    return true;
  });
  EXPECT_EQ(probes, (std::vector<PacketNumber>{1, 4}));
  // The placeholder slots stay until the numbers are resolved.
  EXPECT_EQ(Visited(h), (std::vector<PacketNumber>{0, 1, 2, 3, 4}));
  // at is private, so a walk is used to reach slot 1: the callback returns true for 0 and false
  // for 1, which ends it there.
  packet* slot = nullptr;
  h.Packets([&](packet& p) {
    if (p.PacketNumber == 1) slot = &p;
    return p.PacketNumber < 1;
  });
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(slot->isPathProbePacket);
  EXPECT_TRUE(slot->Frames.empty()) << "the slot is a placeholder, the record sits in the list";
}

TEST(SentPacketHistoryTest, WalkSeesTheSlotsAsTheyWereWhenItStarted) {
  sentPacketHistory h;
  Record(h, "aaaaa");
  std::vector<PacketNumber> visited;
  // Owns the removed records, so the reference p stays valid for the rest of the callback.
  std::vector<std::unique_ptr<packet>> taken;
  h.Packets([&](packet& p) {
    visited.push_back(p.PacketNumber);
    if (p.PacketNumber == 0) {
      // Removing the current packet trims the window under the walk.
      taken.push_back(std::move(*h.Remove(0)));
      taken.push_back(h.DeclareLost(2));
      h.SentAckElicitingPacket(Packet(5));
    }
    return true;
  });
  // The walk's range was fixed at 0 to 4: after the trim 1 is looked up by number at its new
  // index, 2 is found empty, and 5 lies past the end.
  EXPECT_EQ(visited, (std::vector<PacketNumber>{0, 1, 3, 4}));
  EXPECT_EQ(Visited(h), (std::vector<PacketNumber>{1, 3, 4, 5}));

  visited.clear();
  h.Packets([&](packet& p) {
    visited.push_back(p.PacketNumber);
    return p.PacketNumber < 3;
  });
  EXPECT_EQ(visited, (std::vector<PacketNumber>{1, 3})) << "stops when told";
}

TEST(SentPacketHistoryDeathTest, NumbersMustBeRecordedInOrder) {
  // EXPECT_DEATH runs this in a child process, so the panic ends only that process, and each call
  // starts with an empty history.
  const auto record = [](const char* script, PacketNumber next, char kind) {
    sentPacketHistory h;
    Record(h, script);
    if (kind == 's') {
      h.SkippedPacket(next);
    } else if (kind == 'n') {
      h.SentNonAckElicitingPacket(next);
    } else {
      h.SentAckElicitingPacket(Packet(next));
    }
  };
  EXPECT_DEATH(record("aa", 3, 'a'), "non-sequential packet number use");
  EXPECT_DEATH(record("aa", 1, 's'), "non-sequential packet number use");
  // Number 0 got no slot here, yet it counts as used, as the check compares with the highest
  // number and not with the window.
  EXPECT_DEATH(record("n", 0, 'n'), "non-sequential packet number use");
}

}  // namespace
}  // namespace quic::ackhandler
