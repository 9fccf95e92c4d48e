/*
 * Prepares the store and the runtime configuration for portal tests, and puts the runtime
 * configuration back afterwards.
 */
#include "internal/dataPlane/auth/testing/portal_node.h"

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/own_cfg.h"

namespace zerla::auth::testing {

void PortalNodeTest::SetUp() {
  TempStoreTest::SetUp();
  ASSERT_TRUE(cfg::Init("dp-tun0").has_value());
  ASSERT_TRUE(cfg::UpdateCfg(cfg::Node{.IpAddr = "10.99.0.1/24"}).has_value());
  // Must be copied before the port changes, since TearDown writes this copy back.
  runtime_before_ = config::RuntimeConfig();
  configModel::ConfigOutput runtime = runtime_before_;
  runtime.MgmtPortHttp = "8080";
  ASSERT_TRUE(config::UpdateZerlaAgentCfg(runtime).has_value());
}

void PortalNodeTest::TearDown() {
  (void)config::UpdateZerlaAgentCfg(runtime_before_);
  TempStoreTest::TearDown();
}

}  // namespace zerla::auth::testing
