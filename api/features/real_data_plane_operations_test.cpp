#include "api/features/real_data_plane_operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/dataPlane/testing/management_fixture.h"

namespace zerla::features {
namespace {

// A running plane whose node a request thread changes while request threads and the plane read
// the live configuration and the source-NAT switch.
class LiveFieldsTest : public dataPlane::testing::ManagementFixture {};

// The two nodes SetNode alternates between: the portal is on exactly at the second address, so a
// record read half old and half new shows as a mismatch even where the sanitizer is not watching.
const cfg::Node kNodes[] = {
    {.IpAddr = "10.0.0.1/24", .LAN = {"192.168.1.0/24"}, .Auth = false, .AuthTimeout = 0},
    {.IpAddr = "10.0.0.2/24", .LAN = {"192.168.1.0/24"}, .Auth = true, .AuthTimeout = 300},
};

TEST_F(LiveFieldsTest, NodeChangesAndSourceNatSwitchReachReadersWhole) {
  ASSERT_TRUE(cfg::UpdateCfg(kNodes[0]).has_value());
  ASSERT_TRUE(cfg::UpdateSecureOptionCfg({.DisableDHT = true}).has_value());
  Running(kNodes[0].IpAddr);
  dp_->SecureOption = cfg::GetSecureOptionCfg();
  RealDataPlaneOperations ops;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  {
    std::vector<std::unique_ptr<base::Task>> readers;
    for (int i = 0; i < 3; ++i) {
      readers.push_back(std::make_unique<base::Task>([&](const base::Context&) {
        while (!done) {
          // As the web fallback, the status report and the agent-to-agent module read it.
          (void)ops.LiveAuth();
          const std::shared_ptr<const cfg::Cfg> now = dp_->Cfg.load();
          if ((now->IpAddr == kNodes[1].IpAddr) != now->Auth ||
              (now->Auth && now->AuthTimeout != 300)) {
            ++torn;
          }
          (void)ops.GetStatus();
          (void)dp_->SNATEnabled.load();  // as the plane's stop reads it
          ++reads;
        }
      }));
    }
    base::Task snat([&](const base::Context&) {
      for (bool on = true; !done; on = !on) ops.SetLiveSNAT(on);
    });
    for (int i = 1; i <= 20; ++i) {
      auto set = ops.SetNode(
          {.node = kNodes[i % 2], .secure_option = cfg::GetSecureOptionCfg(), .env_rules = {}});
      ASSERT_TRUE(set.has_value()) << set.error().Message();
    }
    done = true;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(dp_->Cfg.load()->IpAddr, kNodes[0].IpAddr);
  EXPECT_FALSE(ops.LiveAuth());
}

}  // namespace
}  // namespace zerla::features
