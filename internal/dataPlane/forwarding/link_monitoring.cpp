#include "internal/dataPlane/forwarding/link_monitoring.h"

#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/forwarding/link_monitor.h"

namespace zerla::forwarding {

void LinkMonitoring(DataPlane& dp, const base::Context&) {
  dp.Go("rate-recorder", [&dp](const base::Context& ctx) {
    RecordDataRateLatencyJitterPerSec(dp, ctx, PeerstoreLatency(dp));
  });
  dp.Go("link-checker",
        [&dp](const base::Context& ctx) { CheckLinkStatus(dp, ctx, NodeLinkCheckerDeps(dp)); });
  AccumulateLinkStatus(dp);
}

}  // namespace zerla::forwarding
