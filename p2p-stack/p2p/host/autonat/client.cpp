#include "p2p-stack/p2p/host/autonat/client.h"

#include <algorithm>

#include "base/sync.h"
#include "p2p-stack/p2p/host/autonat/error.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/autonat/stream_hold.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonat {

namespace pb = ::autonat::pb;

base::Result<void> client::DialBack(const base::Context& ctx, const peer::ID& p) {
  auto opened = h_.NewStream(ctx, p, {std::string(kProtocol)});
  if (!opened) return std::unexpected(opened.error());
  const std::shared_ptr<network::Stream> s = std::move(*opened);
  auto hold = streamHold::Take(s);
  if (!hold) return std::unexpected(hold.error());

  base::Time deadline = clock_.Now() + kStreamTimeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  std::ignore = s->SetDeadline(deadline);
  // A cancelled context resets the stream, so that a closing detector never waits out the
  // deadline.
  base::AfterFuncHandle on_cancel = base::AfterFunc(ctx, [s] { std::ignore = s->Reset(); });
  base::ScopeExit stop_on_cancel([&] { on_cancel.Stop(); });

  circuitv2::DelimitedWriter w(*s);
  if (auto r = w.WriteMsg(newDialMessage(h_.ID(), addrFunc_())); !r) {
    (*hold)->Fail();
    return std::unexpected(r.error());
  }
  pb::Message res;
  circuitv2::DelimitedReader reader(*s, kMaxMsgSize);
  if (auto r = reader.ReadMsg(res); !r) {
    (*hold)->Fail();
    return std::unexpected(r.error());
  }
  if (res.type() != pb::Message::DIAL_RESPONSE) {
    (*hold)->Fail();
    return std::unexpected(
        base::Error(fmt::format("unexpected response: {}", MessageTypeName(res.type()))));
  }

  const ResponseStatus status = res.dialresponse().status();
  if (mt_) mt_->ReceivedDialResponse(status);
  if (status == pb::Message::OK) return {};
  return std::unexpected(NewError(status, res.dialresponse().statustext()));
}

}  // namespace p2p::autonat
