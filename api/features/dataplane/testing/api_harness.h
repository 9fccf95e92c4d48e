#pragma once

// The data-plane routes on an engine of their own, over a RecordingDataPlane, with the packet
// filter's rule changes recorded instead of made. Requests run through the engine directly.
// Threading: Send may run on several threads at once; the rest is for the test's thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/features/dataplane/handlers.h"
#include "api/features/testing/recording_data_plane.h"
#include "base/sync.h"
#include "internal/webServer/engine.h"

namespace zerla::features::dataplane::testing {

// One packet-filter change: "action table chain rule".
using RuleChange = std::string;

class ApiHarness {
 public:
  // With `enabled` the plane is switched on (and has a node) before the first request; that
  // call is not among the requests' calls.
  explicit ApiHarness(bool enabled = true);

  features::testing::RecordingDataPlane ops;
  webServer::Engine engine;

  // `target` below /api/v1/dataplane, from `peer`, with `headers`.
  [[nodiscard]] webServer::Response Send(
      boost::beast::http::verb method, std::string_view target, std::string body = "",
      std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
      const webServer::Peer& peer = {.remote_ip = "127.0.0.1", .local_port = 8080});
  // The calls made since the harness was built (the switch-on left out).
  [[nodiscard]] std::vector<features::testing::Call> Calls() const;
  [[nodiscard]] std::vector<RuleChange> RuleChanges() const;

 private:
  size_t first_call_ = 0;
  mutable base::Mutex mu_;
  std::vector<RuleChange> rules_;  // under mu_
};

}  // namespace zerla::features::dataplane::testing
