/*
 * Mounts the real data-plane routes over a recording plane, so tests can send requests and then
 * look at what they caused. The constructor switches the plane on, builds the API and registers
 * both route groups; Send passes a request through the engine, and the two accessors return copies
 * of the recordings.
 */
#include "api/features/dataplane/testing/api_harness.h"

#include <fmt/format.h>

#include <mutex>

#include "api/features/dataplane/routes.h"
#include "internal/webServer/testing/http_exchange.h"

namespace zerla::features::dataplane::testing {

ApiHarness::ApiHarness(bool enabled) {
  if (enabled) {
    (void)ops.SetStatus("enable", /*boot=*/true);
    // The log already holds the calls of the switch-on, and their number becomes the offset that
    // Calls() cuts off: with 1 call here and 3 later in the log, a test sees 2.
    first_call_ = ops.Calls().size();
  }
  auto api = std::make_shared<DataPlaneAPI>(
      ops,
      [this](std::string_view action, std::string_view table, std::string_view chain,
             std::string_view rule) -> base::Result<void> {
        // The recorder captures `this`, so the harness must stay at its address while handlers can
        // run; the lock lets concurrent requests append to `rules_`.
        std::lock_guard lock(mu_);
        rules_.push_back(fmt::format("{} {} {} {}", action, table, chain, rule));
        return {};
      });
  webServer::RouteGroup group = engine.Root().Group("/api/v1/dataplane");
  // The token check given here does nothing, so tests need no token.
  RegisterDataPlaneRoutes(
      group, [](webServer::RequestContext&) {}, api);
  RegisterPortalRoutes(engine.Root().Group("/api/v1/dataplane"), api);
}

webServer::Response ApiHarness::Send(
    boost::beast::http::verb method, std::string_view target, std::string body,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
    const webServer::Peer& peer) {
  return webServer::testing::Handle(
      engine,
      webServer::testing::MakeRequest(method, fmt::format("/api/v1/dataplane{}", target), headers,
                                      std::move(body)),
      peer);
}

std::vector<features::testing::Call> ApiHarness::Calls() const {
  std::vector<features::testing::Call> calls = ops.Calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(first_call_));
  return calls;
}

std::vector<RuleChange> ApiHarness::RuleChanges() const {
  std::lock_guard lock(mu_);
  return rules_;
}

}  // namespace zerla::features::dataplane::testing
