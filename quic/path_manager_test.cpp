/*
 * Drives a pathManager through its public calls, with callbacks that lend connection IDs from a
 * counter and record what is lent and retired. Probe opens a path and returns its challenge data,
 * which a test then feeds back as a response, an acknowledgement or a loss. Path IDs count up from
 * 0 in probing order, and a lent connection ID is derived from the path ID, so the expected values
 * can be read off the order of the calls.
 */
#include "quic/path_manager.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "quic/internal/wire/empty_frames.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::ParseConnectionID;

// Four equal bytes, so one number names the whole ID.
ConnectionID ID(uint8_t b) { return ParseConnectionID(base::Bytes(4, b)); }

receivedPacket From(const char* ip, uint16_t port) {
  receivedPacket p;
  p.remote_addr = *base::Endpoint::FromIP(ip, port);
  return p;
}

// Returns what `fn` writes to stderr, where the fixture's debug logger prints, so that log lines
// can be checked.
template <typename F>
std::string Stderr(F fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The callbacks refer to the members below, so a test can change spare_ at any time and see the
// effect on the next packet.
class PathManagerTest : public testing::Test {
 protected:
  // Lends 0x21, 0x22, … while `spare_` lasts.
  pathManager pm_{[this](pathID id) -> std::optional<ConnectionID> {
                    // Recorded before the spare count is looked at, so refused requests show up in
                    // lent_to_ too.
                    lent_to_.push_back(id);
                    if (spare_ == 0) return std::nullopt;
                    --spare_;
                    return ID(static_cast<uint8_t>(0x21 + id));
                  },
                  [this](pathID id) { retired_.push_back(id); },
                  utils::Logger(utils::LogLevel::kDebug)};
  // Declared after pm_ although its callbacks use it: the constructor only stores the callbacks,
  // and none runs before the fixture is complete.
  int spare_ = 3;
  std::vector<pathID> lent_to_;
  std::vector<pathID> retired_;

  // Probes `ip`:`port` and returns the challenge's data.
  std::array<uint8_t, 8> Probe(const char* ip, uint16_t port, bool non_probing = false) {
    pathManager::HandlePacketResult r = pm_.HandlePacket(From(ip, port), non_probing);
    EXPECT_FALSE(r.shouldSwitch);
    // On failure the test is marked as failed and zeros are returned, which spares the callers a
    // check of their own.
    if (!r.frame) {
      ADD_FAILURE() << "no PATH_CHALLENGE for " << ip;
      return {};
    }
    EXPECT_EQ(r.frame->handler, &pm_);
    auto* challenge = dynamic_cast<wire::PathChallengeFrame*>(r.frame->frame.get());
    if (challenge == nullptr) {
      ADD_FAILURE() << r.frame->frame->String();
      return {};
    }
    return challenge->Data;
  }
  static wire::PathResponseFrame Response(const std::array<uint8_t, 8>& data) {
    wire::PathResponseFrame f;
    f.Data = data;
    return f;
  }
  // A fresh frame stands in for the one sent, since the manager recognizes a lost challenge by its
  // data and not by the object.
  static std::unique_ptr<wire::Frame> Challenge(const std::array<uint8_t, 8>& data) {
    auto f = std::make_unique<wire::PathChallengeFrame>();
    f->Data = data;
    return f;
  }
};

TEST_F(PathManagerTest, NewAddressGetsOneChallengeAndNoSwitch) {
  pathManager::HandlePacketResult r;
  const std::string log = Stderr([&] { r = pm_.HandlePacket(From("192.0.2.9", 4000), true); });
  EXPECT_THAT(log, testing::HasSubstr("enqueueing PATH_CHALLENGE for new path 192.0.2.9:4000"));
  EXPECT_FALSE(r.shouldSwitch);
  EXPECT_EQ(r.connID, ID(0x21));
  ASSERT_TRUE(r.frame.has_value());
  ASSERT_NE(dynamic_cast<wire::PathChallengeFrame*>(r.frame->frame.get()), nullptr);
  // Random data: two new paths never share a challenge.
  EXPECT_NE(dynamic_cast<wire::PathChallengeFrame*>(r.frame->frame.get())->Data,
            Probe("192.0.2.10", 4000));
}

TEST_F(PathManagerTest, SwitchNeedsValidationAndANonProbingPacket) {
  const auto data = Probe("192.0.2.9", 4000);
  Probe("192.0.2.10", 4000);
  Probe("192.0.2.11", 4000);
  // Refused for lack of validation, yet it leaves the non-probing mark that the last packet below
  // relies on.
  EXPECT_FALSE(pm_.HandlePacket(From("192.0.2.9", 4000), true).shouldSwitch);  // not validated
  pm_.HandlePathResponseFrame(Response({9, 9, 9, 9, 9, 9, 9, 9}));             // matches nothing
  EXPECT_FALSE(pm_.HandlePacket(From("192.0.2.9", 4000), false).shouldSwitch);
  pm_.HandlePathResponseFrame(Response(data));
  // The non-probing packet seen before validation still counts.
  pathManager::HandlePacketResult r = pm_.HandlePacket(From("192.0.2.9", 4000), false);
  EXPECT_TRUE(r.shouldSwitch);
  EXPECT_FALSE(r.frame.has_value());

  const std::string log =
      Stderr([&] { pm_.SwitchToPath(*base::Endpoint::FromIP("192.0.2.9", 4000)); });
  EXPECT_THAT(log, testing::HasSubstr("switching to path 0 (192.0.2.9:4000)"));
  // Path 0 is the one switched to and keeps its connection ID; the other two give theirs up.
  EXPECT_EQ(retired_, (std::vector<pathID>{1, 2}));
  // The table is empty again: the old address is new once more, under a new path ID.
  spare_ = 1;
  // IDs 0 to 2 are used up and numbering goes on after the switch, so this path is 3 and its
  // connection ID is made of 0x24 bytes.
  EXPECT_EQ(pm_.HandlePacket(From("192.0.2.10", 4000), false).connID, ID(0x21 + 3));
}

// The reverse order of the test above: validation comes first, and the first non-probing packet
// then triggers the switch.
TEST_F(PathManagerTest, ValidatedButOnlyProbingIsNoSwitch) {
  const auto data = Probe("192.0.2.9", 4000);
  pm_.HandlePathResponseFrame(Response(data));
  EXPECT_FALSE(pm_.HandlePacket(From("192.0.2.9", 4000), false).shouldSwitch);
  EXPECT_TRUE(pm_.HandlePacket(From("192.0.2.9", 4000), true).shouldSwitch);
}

TEST_F(PathManagerTest, AtMostThreePaths) {
  Probe("192.0.2.9", 4000);
  // Only the port differs, which is enough to make it a path of its own.
  Probe("192.0.2.9", 4001);
  Probe("192.0.2.9", 4002);
  pathManager::HandlePacketResult r;
  const std::string log = Stderr([&] { r = pm_.HandlePacket(From("192.0.2.9", 4003), true); });
  EXPECT_FALSE(r.frame.has_value());
  EXPECT_FALSE(r.shouldSwitch);
  EXPECT_THAT(log, testing::HasSubstr("received packet for previously unseen path "
                                      "192.0.2.9:4003, but already have 3 paths"));
  // Three requests for three paths; the fourth address was turned away before the callback.
  EXPECT_EQ(lent_to_.size(), 3u);  // no ID was asked for
}

TEST_F(PathManagerTest, NoSpareIDSkipsValidationUntilOneArrives) {
  spare_ = 0;
  pathManager::HandlePacketResult r;
  const std::string log = Stderr([&] { r = pm_.HandlePacket(From("2001:db8::1", 443), true); });
  EXPECT_FALSE(r.frame.has_value());
  EXPECT_THAT(log, testing::HasSubstr("skipping validation of new path [2001:db8::1]:443 since "
                                      "no connection ID is available"));
  // Nothing was stored for the skipped address, so its next packet is treated as new and gets its
  // challenge.
  spare_ = 1;
  r = pm_.HandlePacket(From("2001:db8::1", 443), true);
  EXPECT_TRUE(r.frame.has_value());
  EXPECT_EQ(lent_to_, (std::vector<pathID>{0, 0}));  // the skipped attempt used no path ID
}

TEST_F(PathManagerTest, LostChallengeDropsThePath) {
  Probe("192.0.2.9", 4000);
  const auto data = Probe("192.0.2.10", 4000);
  pm_.OnAcked(Challenge(data));  // an acknowledgement changes nothing
  pm_.OnLost(Challenge(data));
  // Only the second path, number 1, is dropped; the first keeps its entry and its ID.
  EXPECT_EQ(retired_, (std::vector<pathID>{1}));
  // A late PATH_RESPONSE validates nothing, and a new packet from there probes anew.
  pm_.HandlePathResponseFrame(Response(data));
  pathManager::HandlePacketResult r = pm_.HandlePacket(From("192.0.2.10", 4000), false);
  ASSERT_TRUE(r.frame.has_value());
  // The address comes back as path 2, not 1: a retired number is not used again.
  EXPECT_EQ(r.connID, ID(0x21 + 2));
}

// The manager is the handler of its own challenges only, so any other frame type reported lost
// ends the process.
TEST(PathManagerDeathTest, LosingAnotherFrameIsABug) {
  pathManager pm([](pathID) { return std::optional<ConnectionID>(); }, [](pathID) {},
                 utils::Logger());
  EXPECT_DEATH(pm.OnLost(std::make_unique<wire::PingFrame>()), "not a PATH_CHALLENGE");
}

}  // namespace
}  // namespace quic
