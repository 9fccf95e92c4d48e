#pragma once

// The fixture of the management operations' tests: a fresh store and file-system root, the
// daemon's event server on its socket below that root dispatching to a recording fake plane, a
// stopped current plane whose live values a test may set, and a recording captive portal.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/eventReceiver/event_server.h"
#include "internal/eventReceiver/testing/fake_planes.h"

namespace zerla::dataPlane::testing {

class ManagementFixture : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The plane counts as running with `address` as its tunnel address.
  void Running(const std::string& address);
  // Each call of the fake plane as "handler data" with the data in compact JSON; then forgotten.
  [[nodiscard]] std::vector<std::string> Calls();
  // The portal's calls ("disable", "enable <timeout>"); then forgotten.
  [[nodiscard]] std::vector<std::string> PortalCalls();

  std::shared_ptr<eventReceiver::testing::FakeDataPlane> events_;
  std::shared_ptr<forwarding::DataPlane> dp_;
  bool ipset_ready_ = true;
  std::optional<base::Error> portal_enable_error_;  // what the portal's Enable answers

 private:
  std::optional<eventReceiver::testing::ScopedEventServices> services_;
  std::unique_ptr<eventReceiver::EventServer> server_;
  std::unique_ptr<base::Task> serve_;
  size_t seen_ = 0;
  base::Mutex mu_;
  std::vector<std::string> portal_;
};

}  // namespace zerla::dataPlane::testing
