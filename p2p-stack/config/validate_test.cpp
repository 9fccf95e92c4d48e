#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "p2p-stack/config/config.h"
#include "p2p-stack/config/testing/node.h"
#include "p2p-stack/core/network/pnet.h"
#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::config {
namespace {

// Counts its closes; allows everything, through the null manager. With a connection limit it
// also answers the connection manager's limit check.
class SpyResourceManager final : public network::ResourceManager, public connmgr::GetConnLimiter {
 public:
  explicit SpyResourceManager(int limit) : limit_(limit) {}
  base::Result<void> Close() override {
    ++closes;
    return {};
  }
  int GetConnLimit() const override { return limit_; }
  base::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnection(
      network::Direction dir, bool use_fd, const multiaddr::Multiaddr& remote) override {
    return null_.OpenConnection(dir, use_fd, remote);
  }
  base::Result<std::shared_ptr<network::StreamManagementScope>> OpenStream(
      const peer::ID& p, network::Direction dir) override {
    return null_.OpenStream(p, dir);
  }
  base::Result<void> ViewPeer(const peer::ID& p, const ViewFunc<network::PeerScope>& fn) override {
    return null_.ViewPeer(p, fn);
  }
  base::Result<void> ViewProtocol(const protocol::ID& proto,
                                  const ViewFunc<network::ProtocolScope>& fn) override {
    return null_.ViewProtocol(proto, fn);
  }
  base::Result<void> ViewService(const std::string& service,
                                 const ViewFunc<network::ServiceScope>& fn) override {
    return null_.ViewService(service, fn);
  }
  base::Result<void> ViewSystem(const ViewFunc<network::ResourceScope>& fn) override {
    return null_.ViewSystem(fn);
  }
  base::Result<void> ViewTransient(const ViewFunc<network::ResourceScope>& fn) override {
    return null_.ViewTransient(fn);
  }
  std::atomic<int> closes = 0;

 private:
  const int limit_;
  network::NullResourceManager null_;
};

// Counts its closes; does nothing else.
class SpyConnManager final : public connmgr::ConnManager {
 public:
  base::Result<void> CheckLimit(const connmgr::GetConnLimiter&) override { return {}; }
  base::Result<void> Close() override {
    ++closes;
    return {};
  }
  std::optional<connmgr::TagInfo> GetTagInfo(const peer::ID&) override { return std::nullopt; }
  bool IsProtected(const peer::ID&, const std::string&) override { return false; }
  std::shared_ptr<network::Notifiee> Notifee() override {
    return std::make_shared<network::NoopNotifiee>();
  }
  void Protect(const peer::ID&, const std::string&) override {}
  void TagPeer(const peer::ID&, const std::string&, int) override {}
  void TrimOpenConns(const base::Context&) override {}
  bool Unprotect(const peer::ID&, const std::string&) override { return false; }
  void UntagPeer(const peer::ID&, const std::string&) override {}
  void UpsertTag(const peer::ID&, const std::string&, const std::function<int(int)>&) override {}
  std::atomic<int> closes = 0;
};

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
         c.PSK = base::Bytes(32, 7);
         c.ShareTCPListener = true;
       },
       "cannot use shared TCP listener with PSK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = testing::PlainConfig({});
    auto rcmgr = std::make_shared<SpyResourceManager>(1000);
    cfg.ResourceManager = rcmgr;
    auto cmgr = std::make_shared<SpyConnManager>();
    cfg.ConnManager = cmgr;
    c.set(cfg);
    auto node = cfg.NewNode();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().Message(), c.error);
    EXPECT_EQ(rcmgr->closes, 1);
    EXPECT_EQ(cmgr->closes, 1);
  }
}

TEST(ValidateTest, LimitConflictOnlyWarns) {
  log::testing::LogCapture logs;
  Config cfg = testing::PlainConfig({});
  auto rcmgr = std::make_shared<SpyResourceManager>(10);  // below the high watermark of 192
  cfg.ResourceManager = rcmgr;
  auto node = cfg.NewNode();
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  EXPECT_TRUE(logs.Contains("rcmgr limit conflicts with connmgr limit: "));
  EXPECT_EQ(rcmgr->closes, 0);
  EXPECT_TRUE((*node)->Close().has_value());
}

// The switch is read once at process start, so the forced case runs in a fresh process.
TEST(ValidateDeathTest, ForcedPrivateNetworkWithoutKeyFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(network::kEnvKeyPrivateNetwork, "1", 1);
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
