#include "p2p-stack/p2p/host/autonat/client.h"

#include <algorithm>

#include "base/sync.h"
#include "p2p-stack/p2p/host/autonat/error.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/autonat/pb_enum.h"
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
  const int type =
      ReceivedEnum(res.has_type(), res.type(), res.unknown_fields(), pb::Message::kTypeFieldNumber)
          .value_or(pb::Message::DIAL);
  if (type != pb::Message::DIAL_RESPONSE) {
    (*hold)->Fail();
    return std::unexpected(
        base::Error(fmt::format("unexpected response: {}", MessageTypeName(type))));
  }

  // Only a status we know is an outcome: a missing one or a number we cannot name says nothing
  // about our reachability, and reading it as OK would call us public.
  const pb::Message_DialResponse& answer = res.dialresponse();
  if (!answer.has_status()) {
    const auto number = ReceivedEnum(false, 0, answer.unknown_fields(),
                                     pb::Message_DialResponse::kStatusFieldNumber);
    return std::unexpected(
        base::Error(number ? fmt::format("dial-back answer with unknown status {}", *number)
                           : std::string("dial-back answer without a status")));
  }
  const ResponseStatus status = answer.status();
  if (mt_) mt_->ReceivedDialResponse(status);
  if (status == pb::Message::OK) return {};
  return std::unexpected(NewError(status, answer.statustext()));
}

}  // namespace p2p::autonat
