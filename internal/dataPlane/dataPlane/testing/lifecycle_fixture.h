#pragma once

// The fixture of the lifecycle's namespace tests: a fresh store and file-system root, the daemon's
// event server on its socket below that root (every event it serves recorded), the lifecycle over
// the production plane options with loopback nodes on a manual clock, a receiver that counts the
// status-changed signals, and a resolver file of the "system".

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/eventReceiver/event_server.h"

namespace zerla::dataPlane::testing {

inline constexpr std::string_view kSystemResolver = "nameserver 192.0.2.53\n";

class LifecycleFixture : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `body` in a fresh namespace with loopback up and the fixture's server, lifecycle and
  // signal receiver; stops the plane and all of them when it ends.
  void InBench(const std::function<void()>& body);
  // The configuration file's ports, the data plane's being `port`, and the run-time copy.
  static void Ports(const std::string& port);

  // Calls `hook` after each later step of Disable, with the step's name, on the disabling thread.
  void OnDisableStep(std::function<void(std::string_view)> hook);

  [[nodiscard]] std::vector<std::string> Served() const;
  [[nodiscard]] std::vector<std::string> Steps() const;
  [[nodiscard]] static std::string Resolver();

  base::ManualClock clock_;
  std::atomic<int> signals_{0};
  std::atomic<bool> node_fails_{false};
  // Called on the enabling thread once a node is built.
  std::function<void()> after_node_;
  // Called on the event thread before each event is handled, with its name.
  std::function<void(const std::string&)> on_event_;
  std::unique_ptr<eventReceiver::EventServer> server_;

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> served_;
  std::vector<std::string> steps_;
  std::function<void(std::string_view)> on_step_;
};

}  // namespace zerla::dataPlane::testing
