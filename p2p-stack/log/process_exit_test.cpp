// Values of the peer-to-peer stack that its tasks use stay usable while the process ends: a
// connection's task the owner has not stopped yet may still log, check keys and records and fail
// with the stack's errors after main returned.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/after_exit.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/muxer/yamux/errors.h"

namespace p2p {
namespace {

bool UseStackValues(const base::Bytes& sealed_record) {
  const log::Logger logger("process-exit-test");
  logger.Debug("at exit");
  auto consumed = record::ConsumeEnvelope(sealed_record, "libp2p-peer-record");
  auto no_peer = peer::AddrInfoFromP2pAddr(*multiaddr::Multiaddr::Parse("/ip4/192.0.2.1/tcp/1"));
  return consumed.has_value() && yamux::ErrStreamReset.Message() == "stream reset" &&
         !no_peer.has_value() && no_peer.error().Message() == "invalid p2p multiaddr";
}

TEST(ProcessExitTest, StackValuesOutliveStaticDestruction) {
  auto key = crypto::GenerateEd25519Key(crypto::SecureRandom);
  ASSERT_TRUE(key.has_value());
  peer::PeerRecord rec;
  rec.PeerID = *peer::IDFromPrivateKey(*key->priv);
  rec.Seq = 1;
  auto sealed = record::Seal(rec, *key->priv);
  ASSERT_TRUE(sealed.has_value());
  auto wire = (*sealed)->Marshal();
  ASSERT_TRUE(wire.has_value());
  EXPECT_EXIT(
      {
        base::testing::CheckAfterStaticsAreDestroyed(
            [wire = *wire] { return UseStackValues(wire); });
        // Made now, after the check was registered: destroyed before it runs, unless never.
        if (!UseStackValues(*wire)) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace p2p
