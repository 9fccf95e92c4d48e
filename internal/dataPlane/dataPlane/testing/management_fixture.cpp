/*
 * Gives each test a served event server, a recording fake plane, a recording portal and a current
 * data plane that was never started. SetUp waits until the server listens before it sets the
 * portal hooks and builds the plane through SetStatus, and TearDown takes these down again. The
 * portal list is shared with the hooks and guarded by a mutex, while the fake plane keeps its own
 * record, which Calls reads from where it last stopped.
 */
#include "internal/dataPlane/dataPlane/testing/management_fixture.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/node_management.h"

namespace zerla::dataPlane::testing {

void ManagementFixture::SetUp() {
  TempStoreTest::SetUp();
  events_ = std::make_shared<eventReceiver::testing::FakeDataPlane>();
  // The lambda holds its own shared pointer, so the services and the test see the same fake.
  services_.emplace(
      eventReceiver::EventServices{.current_data_plane = [events = events_] { return events; }});
  server_ = std::make_unique<eventReceiver::EventServer>();
  serve_ = std::make_unique<base::Task>([this](const base::Context&) { server_->Serve(); });
  ASSERT_TRUE(server_->WaitListening(base::seconds(10)));
  SetNodePortal({.IpsetReady = [this] { return ipset_ready_; },
                 .Enable = [this](uint64_t timeout) -> base::Result<void> {
                   std::lock_guard lock(mu_);
                   portal_.push_back("enable " + std::to_string(timeout));
                   if (portal_enable_error_) return std::unexpected(*portal_enable_error_);
                   return {};
                 },
                 .Disable = [this]() -> base::Result<void> {
                   std::lock_guard lock(mu_);
                   portal_.push_back("disable");
                   return {};
                 }});
  DropCurrentDataPlane();
  // A stopped plane built from the store, as at start-up.
  ASSERT_TRUE(SetStatus("disable", false).has_value());
  dp_ = CurrentDataPlane();
  ASSERT_NE(dp_, nullptr);
}

void ManagementFixture::TearDown() {
  if (dp_) dp_->NodeStatus = false;  // never started: nothing for a disable to stop
  dp_.reset();
  DropCurrentDataPlane();
  // The hooks capture this fixture, so they are replaced before it goes away.
  SetNodePortal({});
  // The task's body ignores its context and ends only when Serve returns, so the shutdown comes
  // before the task is dropped.
  if (server_) server_->Shutdown();
  serve_.reset();
  services_.reset();
  TempStoreTest::TearDown();
}

void ManagementFixture::Running(const std::string& address) {
  dp_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = address; });
  dp_->NodeStatus = true;
}

std::vector<std::string> ManagementFixture::Calls() {
  const auto calls = events_->Calls();
  std::vector<std::string> out;
  // With 3 calls seen and 5 recorded, this returns those at indexes 3 and 4.
  for (size_t i = seen_; i < calls.size(); ++i) {
    out.push_back(calls[i].handler + " " + calls[i].data.dump());
  }
  seen_ = calls.size();
  return out;
}

std::vector<std::string> ManagementFixture::PortalCalls() {
  std::lock_guard lock(mu_);
  return std::exchange(portal_, {});
}

}  // namespace zerla::dataPlane::testing
