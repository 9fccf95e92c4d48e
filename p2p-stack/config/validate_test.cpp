/*
 * Checks how NewNode treats configurations that contradict themselves. Hard conflicts must fail
 * with an exact message and still close the components handed over in the record; a mere mismatch
 * of limits is logged and the node is built. The last test covers the environment switch for
 * private networks, which needs a process of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "p2p-stack/config/config.h"
#include "p2p-stack/config/testing/node.h"
#include "p2p-stack/config/testing/spies.h"
#include "p2p-stack/core/network/pnet.h"
#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::config {
namespace {

using testing::SpyConnManager;
using testing::SpyPeerstore;
using testing::SpyResourceManager;

TEST(ValidateTest, RefusalsCloseTheRecordsComponents) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    const char* error;
  };
  const Case cases[] = {
      {"auto-relay without relay", [](Config& c) { c.EnableAutoRelay = true; },
       "cannot enable autorelay; relay is not enabled"},
      {"shared TCP listener with a PSK",
       [](Config& c) {
         // Any non-empty key triggers the conflict; this one is 32 bytes, each of value 7.
         c.PSK = base::Bytes(32, 7);
         c.ShareTCPListener = true;
       },
       "cannot use shared TCP listener with PSK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = testing::PlainConfig({});
    // The test keeps its own pointer to each spy, so the counters can still be read after NewNode
    // has failed and dropped the record.
    auto rcmgr = std::make_shared<SpyResourceManager>(1000);
    cfg.ResourceManager = rcmgr;
    auto cmgr = std::make_shared<SpyConnManager>();
    cfg.ConnManager = cmgr;
    auto peers = std::make_shared<SpyPeerstore>();
    cfg.Peerstore = peers;
    c.set(cfg);
    auto node = cfg.NewNode();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().Message(), c.error);
    // Exactly one: 0 would mean a leaked component, 2 a double close on the error path.
    EXPECT_EQ(rcmgr->closes, 1);
    EXPECT_EQ(cmgr->closes, 1);
    EXPECT_EQ(peers->closes, 1);
  }
}

TEST(ValidateTest, LimitConflictOnlyWarns) {
  // Must exist before NewNode, which logs the warning while it builds the node.
  log::testing::LogCapture logs;
  Config cfg = testing::PlainConfig({});
  auto rcmgr = std::make_shared<SpyResourceManager>(10);  // below the high watermark of 192
  cfg.ResourceManager = rcmgr;
  auto node = cfg.NewNode();
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  EXPECT_TRUE(logs.Contains("rcmgr limit conflicts with connmgr limit: "));
  // The warning must not take the refusal path: the resource manager of a running node stays open.
  EXPECT_EQ(rcmgr->closes, 0);
  EXPECT_TRUE((*node)->Close().has_value());
}

// The switch is read once at process start, so the forced case runs in a fresh process.
TEST(ValidateDeathTest, ForcedPrivateNetworkWithoutKeyFails) {
  // This style starts the test binary afresh for the child, which therefore inherits the variable
  // set next and reads it at its own start. A plain fork would keep the value the parent has
  // already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(network::kEnvKeyPrivateNetwork, "1", 1);
  // The child turns its result into an exit code, 0 only for the expected error, and leaves
  // through _Exit, which skips exit handlers and static destructors. The last argument must also
  // match what the child wrote to stderr.
  EXPECT_EXIT(
      {
        auto node = testing::PlainConfig({}).NewNode();
        const bool refused = !node.has_value() &&
                             node.error().Message() == network::ErrNotInPrivateNetwork.Message();
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "usage of Private Networks is forced by the environment");
  ::unsetenv(network::kEnvKeyPrivateNetwork);
}

}  // namespace
}  // namespace p2p::config
