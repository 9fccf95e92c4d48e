#include "p2p-stack/p2p/host/autonat/client.h"

#include <algorithm>

#include "base/sync.h"
#include "p2p-stack/p2p/host/autonat/error.h"
#include "p2p-stack/p2p/host/autonat/log.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonat {

namespace pb = ::autonat::pb;

base::Result<void> client::DialBack(const base::Context& ctx, const peer::ID& p) {
  auto opened = h_.NewStream(ctx, p, {std::string(kProtocol)});
  if (!opened) return std::unexpected(opened.error());
  const std::shared_ptr<network::Stream> s = std::move(*opened);
  const std::shared_ptr<network::StreamScope> scope = s->Scope();

  if (auto r = scope->SetService(std::string(kServiceName)); !r) {
    kLog.Debugf("error attaching stream to autonat service: {}", r.error());
    std::ignore = s->Reset();
    return std::unexpected(r.error());
  }
  if (auto r = scope->ReserveMemory(kMaxMsgSize, kReservationPriority); !r) {
    kLog.Debugf("error reserving memory for autonat stream: {}", r.error());
    std::ignore = s->Reset();
    return std::unexpected(r.error());
  }
  base::ScopeExit release([&] { scope->ReleaseMemory(kMaxMsgSize); });

  base::Time deadline = clock_.Now() + kStreamTimeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  std::ignore = s->SetDeadline(deadline);
  // A close on every way out; failures reset first, which makes the close a no-op. A cancelled
  // context resets the stream too, so that a detector closing never waits out the deadline.
  bool failed = false;
  base::ScopeExit close([&] {
    if (failed) std::ignore = s->Reset();
    std::ignore = s->Close();
  });
  base::AfterFuncHandle on_cancel = base::AfterFunc(ctx, [s] { std::ignore = s->Reset(); });
  base::ScopeExit stop_on_cancel([&] { on_cancel.Stop(); });

  circuitv2::DelimitedWriter w(*s);
  if (auto r = w.WriteMsg(newDialMessage(h_.ID(), addrFunc_())); !r) {
    failed = true;
    return std::unexpected(r.error());
  }
  pb::Message res;
  circuitv2::DelimitedReader reader(*s, kMaxMsgSize);
  if (auto r = reader.ReadMsg(res); !r) {
    failed = true;
    return std::unexpected(r.error());
  }
  if (res.type() != pb::Message::DIAL_RESPONSE) {
    failed = true;
    return std::unexpected(
        base::Error(fmt::format("unexpected response: {}", MessageTypeName(res.type()))));
  }

  const ResponseStatus status = res.dialresponse().status();
  if (mt_) mt_->ReceivedDialResponse(status);
  if (status == pb::Message::OK) return {};
  return std::unexpected(NewError(status, res.dialresponse().statustext()));
}

}  // namespace p2p::autonat
