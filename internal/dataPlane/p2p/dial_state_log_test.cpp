/*
 * Tests the dial-state log through captured log lines, and the peer lists through their setter and
 * getter. One test plays a sequence of results into a single log and checks the running totals
 * after each step; the next uses several members side by side to show that their records, texts
 * and fields stay apart.
 */
#include "internal/dataPlane/p2p/dial_state_log.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

const std::optional<base::Error> kOk;
const std::optional<base::Error> kRefused = base::Error("connection refused");

TEST(DialStateLogTest, LogsOnlyTheFirstResultAndEachChangePerKey) {
  logger::testing::ScopedCapture logs;
  const ::p2p::peer::ID peer = ::p2p::peer::testing::NewNodeKey().id;
  const std::string other = ::p2p::peer::testing::NewNodeKey().id.String();
  DialStateLog log(kBootstrapDialFn);
  struct Step {
    std::string key;
    std::optional<base::Error> result;
    int failed, connected;  // lines of each kind so far
  };
  // The second key's first failure logs although the first key is already failing, so the failed
  // totals go 1, 1, 1, 2. The first ok then logs once, and a failure after it is a change again,
  // which ends at 3 failed and 1 connected.
  const Step steps[] = {
      {peer.String(), kRefused, 1, 0}, {peer.String(), kRefused, 1, 0},
      {peer.String(), kRefused, 1, 0}, {other, kRefused, 2, 0},
      {peer.String(), kOk, 2, 1},      {peer.String(), kOk, 2, 1},
      {peer.String(), kRefused, 3, 1},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    log.Record(s.key, s.key, s.result);
    EXPECT_EQ(logs.Count({"DialPeer failed"}), s.failed);
    EXPECT_EQ(logs.Count({"DialPeer connected successfully"}), s.connected);
  }
  // Every entry is at info with the member's fields and the short peer ID ("12D3...wxyz"); a
  // failure carries its error.
  const std::string text = peer.String();
  const std::string short_id = text.substr(0, 4) + "..." + text.substr(text.size() - 4);
  EXPECT_EQ(forwarding::ShortPeer(peer), short_id);
  // The first key's two failures and one success make 3; the other key's failure carries another
  // short ID.
  EXPECT_EQ(logs.Count({"[INFO]", "module=dataplane", "fn=connect_to_bootstrap_nodes",
                        "peer_id=" + short_id}),
            3);
  EXPECT_EQ(logs.Count({"DialPeer failed", "error=connection refused"}), 3);
}

TEST(DialStateLogTest, MembersKeepTheirOwnFnRecordTextsAndFields) {
  logger::testing::ScopedCapture logs;
  const ::p2p::peer::ID peer = ::p2p::peer::testing::NewNodeKey().id;
  const std::string circuit = "/ip4/192.0.2.7/udp/4001/quic-v1/p2p-circuit";
  // The two shared members keep their records for the life of the process. The fresh peer ID makes
  // this key new to both, so each logs a first result.
  const std::string key = UnreachablePeerKey(forwarding::ShortPeer(peer), circuit);
  EXPECT_EQ(key, forwarding::ShortPeer(peer) + "|" + circuit);
  UnreachablePeerDialState().Record(key, peer.String(), kRefused, {{"relay_addr", circuit}});
  // The same key in another member is a first result there too.
  UDPHolePunchDialState().Record(key, peer.String(), kRefused);
  EXPECT_EQ(logs.Count({"fn=connect_to_unreachable_peer", "relay_addr=" + circuit}), 1);
  EXPECT_EQ(logs.Count({"fn=udp_holepunch", "DialPeer failed"}), 1);

  DialStateLog control("connect_to_controller", {.success = "connected", .failure = "lost"});
  control.Success("c", peer.String());
  control.Record("c", peer.String(), kRefused);
  EXPECT_EQ(logs.Count({"fn=connect_to_controller", "connected"}), 1);
  EXPECT_EQ(logs.Count({"fn=connect_to_controller", "lost"}), 1);
}

TEST(PeerListTest, BuiltInListsAreSettingsAndReplacedWhole) {
  // Parts are trimmed and empty ones dropped: the commas split this text into four parts, of which
  // two remain.
  EXPECT_EQ(
      SplitPeerList(" /dns4/a/udp/1/quic-v1/p2p/X ,,/dns4/b/udp/2/quic-v1/p2p/Y,"),
      (std::vector<std::string>{"/dns4/a/udp/1/quic-v1/p2p/X", "/dns4/b/udp/2/quic-v1/p2p/Y"}));
  EXPECT_TRUE(SplitPeerList("").empty());
  // Later calls of RelayPeers() see what Set stored, so the list is saved here and put back at the
  // end.
  const std::vector<std::string> before = RelayPeers().Get();
  RelayPeers().Set({"/dns4/relay/udp/1/quic-v1/p2p/R"});
  EXPECT_EQ(RelayPeers().Get(), std::vector<std::string>{"/dns4/relay/udp/1/quic-v1/p2p/R"});
  RelayPeers().Set(before);
}

}  // namespace
}  // namespace zerla::p2p
