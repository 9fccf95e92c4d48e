/*
 * Checks DefaultQUICConfig twice: the fields as returned, then the values after populateConfig has
 * processed them, so that a change in either the stack's settings or the QUIC layer's adjustments
 * shows up.
 */
#include "p2p-stack/p2p/transport/quicreuse/config.h"

#include <chrono>

#include <gtest/gtest.h>

namespace p2p::quicreuse {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1 << 20;

// What the settings hold, and what takes effect once the QUIC layer has applied its defaults
// and the low-latency regime that datagrams switch on.
TEST(QUICSettingsTest, HeldAndInEffect) {
  const ::quic::Config held = DefaultQUICConfig();
  EXPECT_EQ(held.Versions, std::vector<::quic::protocol::Version>{::quic::protocol::kVersion1});
  EXPECT_EQ(held.MaxIdleTimeout, 60s);
  EXPECT_EQ(held.KeepAlivePeriod, 15s);
  EXPECT_EQ(held.MaxIncomingStreams, 1000);
  EXPECT_EQ(held.MaxIncomingUniStreams, 1000);
  EXPECT_TRUE(held.EnableDatagrams);
  // From here on the checks cover fields DefaultQUICConfig leaves untouched, so they pin the
  // defaults of quic::Config itself.
  EXPECT_FALSE(held.Allow0RTT);
  EXPECT_FALSE(held.DisableAutoGamingMode);
  EXPECT_FALSE(held.DisablePathMTUDiscovery);
  EXPECT_EQ(held.TokenStore, nullptr);
  EXPECT_FALSE(held.Tracer);
  EXPECT_FALSE(held.GetConfigForClient);

  const ::quic::Config effect = ::quic::populateConfig(&held);
  EXPECT_TRUE(::quic::GamingMode(effect));
  EXPECT_EQ(effect.HandshakeIdleTimeout, 5s);
  EXPECT_EQ(effect.MaxIdleTimeout, 60s);
  // Not the 15 s held above: populateConfig shortens it, while the 60 s idle time-out passes
  // through unchanged.
  EXPECT_EQ(effect.KeepAlivePeriod, 10s);
  EXPECT_EQ(effect.InitialStreamReceiveWindow, 8 * kMiB);
  EXPECT_EQ(effect.MaxStreamReceiveWindow, 16 * kMiB);
  EXPECT_EQ(effect.InitialConnectionReceiveWindow, 16 * kMiB);
  EXPECT_EQ(effect.MaxConnectionReceiveWindow, 32 * kMiB);
  EXPECT_EQ(effect.InitialPacketSize, 1280);
}

}  // namespace
}  // namespace p2p::quicreuse
