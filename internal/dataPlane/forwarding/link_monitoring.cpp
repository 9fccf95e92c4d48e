/*
 * Packages the link loops as one plane task, which starts two of them as further tasks and runs
 * the third itself.
 */
#include "internal/dataPlane/forwarding/link_monitoring.h"

#include <utility>

#include "internal/dataPlane/forwarding/link_monitor.h"

namespace zerla::forwarding {

namespace {

void RunLinkMonitoring(DataPlane& dp, const HolePunchFeed& feed) {
  dp.Go("rate-recorder", [&dp](const base::Context& ctx) {
    RecordDataRateLatencyJitterPerSec(dp, ctx, PeerstoreLatency(dp));
  });
  dp.Go("link-checker", [&dp, feed](const base::Context& ctx) {
    CheckLinkStatus(dp, ctx, NodeLinkCheckerDeps(dp, feed));
  });
  // Comes last because it blocks until the queue closes; the other two loops must be started by
  // then.
  AccumulateLinkStatus(dp);
}

}  // namespace

void UseLinkMonitoring(PlaneTasks& tasks, HolePunchFeed feed) {
  tasks.LinkMonitoring = [feed = std::move(feed)](DataPlane& dp, const base::Context&) {
    RunLinkMonitoring(dp, feed);
  };
}

}  // namespace zerla::forwarding
