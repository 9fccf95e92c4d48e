// The tasks and stream handlers of a start that the tunnel, the link monitoring and the leave
// request fill in. Until then each holds its place: the tasks wait for the start to end, the
// handlers refuse their stream.
#include "base/select.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"

namespace zerla::controlPlane {
namespace {

void UntilCancelled(const base::Context& ctx) { (void)base::Select(ctx).Wait(); }

}  // namespace

void ControlPlane::PktHandler(const base::Context& ctx) { UntilCancelled(ctx); }

void ControlPlane::AccumulateLinkStatus(const base::Context& /*ctx*/) {
  std::shared_ptr<base::Chan<std::shared_ptr<LinkStatusData>>> samples;
  {
    std::lock_guard lock(mu_);
    samples = LinkStatusChan;
  }
  if (!samples) return;
  while (samples->Pop(base::Background()).has_value()) {
  }
}

void ControlPlane::CheckLinkStatus(const base::Context& ctx) { UntilCancelled(ctx); }

void ControlPlane::RecordDataRateLatencyJitterPerSec(const base::Context& ctx) {
  UntilCancelled(ctx);
}

void ControlPlane::streamHandler(std::shared_ptr<::p2p::network::Stream> stream) {
  (void)stream->Reset();
}

void ControlPlane::leaveHandler(std::shared_ptr<::p2p::network::Stream> stream) {
  (void)stream->Reset();
}

}  // namespace zerla::controlPlane
