/*
 * Answers the agent-to-agent streams that neighbours open. RecvHandler admits the sender, reads
 * one message and hands it to Dispatch, which runs the matching operation and returns a reply,
 * nothing, or a failure; these end in a written answer, a plain close and a reset. A reader-writer
 * lock ties this to Stop: handlers share it for their whole run, and Stop takes it alone to detach
 * the plane.
 */
#include "internal/dataPlane/agentToAgent/recv_handler.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/full_io.h"
#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/info.h"
#include "internal/dataPlane/agentToAgent/transport.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::agentToAgent {
namespace {

// No error becomes the empty string, which is how a reply says that all went well.
std::string Text(const std::optional<base::Error>& error) {
  return error ? error->Message() : std::string();
}

template <typename R>
CtlMsg Reply(std::string_view request, const R& record, std::string error) {
  return {
      .ctl_type = ResponseType(request), .data = EncodeRecord(record), .error = std::move(error)};
}

// A change's reply: its result as `status`, its failure as `error`.
CtlMsg ChangeReply(std::string_view request, const Outcome<bool>& done) {
  return Reply(request, Output{.status = done.value}, Text(done.error));
}

}  // namespace

// The limit counts bytes, not characters, and applies before the scan, so the loop is bounded by
// kMaxDeviceName.
base::Result<void> CheckDeviceName(std::string_view name) {
  if (name.size() > kMaxDeviceName) {
    return std::unexpected(base::Error(
        fmt::format("device name of {} bytes exceeds {}", name.size(), kMaxDeviceName)));
  }
  for (size_t i = 0; i < name.size(); ++i) {
    // Made unsigned because a plain char may be signed, and bytes from 0x80 up would then be
    // negative and fall under the `c < 0x20` test.
    const auto c = static_cast<unsigned char>(name[i]);
    // C0 controls and DEL, and the C1 controls U+0080 to U+009F in their UTF-8 form.
    const bool c1 = c == 0xc2 && i + 1 < name.size() &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    // Bytes c2 85 (U+0085) are refused, while c2 a0 (U+00A0) and c3 a9 (é) pass. The bound on `i +
    // 1` keeps a name that ends in c2 from being read past its end.
    if (c < 0x20 || c == 0x7f || c1) {
      return std::unexpected(base::Error("device name holds a control character"));
    }
  }
  return {};
}

Receiver::Receiver(forwarding::DataPlane& dp, std::shared_ptr<Exchange> exchange, base::Context ctx)
    : dp_(&dp), exchange_(std::move(exchange)), ctx_(std::move(ctx)) {}

// Waits until every running handler has released its shared lock, so the plane is no longer in use
// here once this returns. Calling it from inside a handler would deadlock.
void Receiver::Stop() {
  std::unique_lock lock(mu_);
  dp_ = nullptr;
}

// Called with mu_ held and dp_ known to be set. A peer counts if the plane's lookup table has it
// or if a stored peer config carries its ID.
bool Receiver::IsNeighbour(const std::string& peer) const {
  if (dp_->RevLookup.Load(peer)) return true;
  // The ID is compared because the lookup returns a record and not a result; an empty `peer` would
  // equal a record with an empty ID, so it is ruled out first.
  return !peer.empty() && cfg::GetPeerCfg(peer).Id == peer;
}

void Receiver::RecvHandler(const std::shared_ptr<p2p::network::Stream>& stream) {
  std::shared_lock lock(mu_);
  // Closes the stream on every way out, after a reset as well.
  base::ScopeExit close([&] { (void)stream->Close(); });
  const auto log = forwarding::Log("recv_handler");
  const std::string remote = stream->Conn()->RemotePeer().String();
  // Returns void, so `return reset(...)` can log, reset and leave in one statement.
  auto reset = [&](std::string_view why) {
    log.Debug("Reset agent to agent stream from {}: {}", forwarding::ShortPeer(remote), why);
    (void)stream->Reset();
  };
  if (dp_ == nullptr) return reset("agent to agent module stopped");
  // Tested before anything is read, so a stranger's message is neither held in memory nor parsed.
  if (!IsNeighbour(remote)) return reset("not a neighbour");

  const Message in =
      ReadMessage(Node{.host = *dp_->Host, .clock = dp_->Clock(), .ctx = ctx_}, stream);
  // Beyond the bound the stream is reset already. Any other failed read leaves what was read,
  // which decodes only when it was whole.
  if (in.over_bound) {
    log.Debug("Dropped agent to agent stream from {}: {}", forwarding::ShortPeer(remote),
              in.error->Message());
    return;
  }
  auto msg = DecodeCtlMsg(in.bytes);
  if (!msg) return reset(msg.error().Message());
  // Two layers: the outer result fails when the stream is to be reset, and the inner optional is
  // empty when the message gets no reply.
  auto reply = Dispatch(*msg, remote);
  if (!reply) return reset(reply.error().Message());
  if (!*reply) return;
  // The encoded text is a temporary that lives until WriteFull has returned, which is as long as
  // the span needs it.
  if (auto written = base::WriteFull(*stream, base::AsSpan(EncodeCtlMsg(**reply))); !written) {
    return reset(written.error().Message());
  }
  (void)stream->CloseWrite();
}

base::Result<std::optional<CtlMsg>> Receiver::Dispatch(const CtlMsg& msg,
                                                       const std::string& remote) {
  // Requests carry no target, so each get and set below acts on this node's own settings. `remote`
  // matters only for an info, which must be about its sender.
  const std::string own = dp_->Host->ID().String();
  const std::string_view type = msg.ctl_type;
  Exchange& ex = *exchange_;
  if (type == kGetExitNodeConfig) {
    auto got = ex.GetExitNodeConfig(own);
    // Set here whatever the exchange returned, even beside an error; the LAN and route replies
    // pass on the exchange's own status.
    got.value.status = true;
    return Reply(type, got.value, Text(got.error));
  }
  if (type == kGetLANSubnetSharingConfig) {
    auto got = ex.GetLANSubnetSharingConfig(own);
    return Reply(type, got.value, Text(got.error));
  }
  if (type == kGetRouteToExitConfig) {
    auto got = ex.GetRouteToExitConfig(own);
    return Reply(type, got.value, Text(got.error));
  }
  if (type == kSetExitNodeConfig) {
    auto input = DecodeRecord<ExitNodeModeInput>(msg.data);
    // A payload that does not decode gets no error reply: the failure goes back to RecvHandler,
    // which resets the stream.
    if (!input) return std::unexpected(input.error());
    return ChangeReply(type, ex.SetExitNodeConfig(own, input->enable));
  }
  if (type == kSetLANSubnetSharingConfig) {
    auto input = DecodeRecord<LANSubnetSharingInput>(msg.data);
    if (!input) return std::unexpected(input.error());
    return ChangeReply(type, ex.SetLANSubnetSharingConfig(own, input->enable, input->list));
  }
  if (type == kSetRouteToExitConfig) {
    auto input = DecodeRecord<RouteToExitInput>(msg.data);
    if (!input) return std::unexpected(input.error());
    return ChangeReply(type, ex.SetRouteToExitConfig(own, *input));
  }
  if (type == kRenameConfig) {
    auto input = DecodeRecord<RenameInput>(msg.data);
    if (!input) return std::unexpected(input.error());
    // No change signal here: the neighbours learn the name with the next periodic broadcast.
    base::Result<void> renamed = CheckDeviceName(input->device_name);
    // Runs only if the name passed the check, so `renamed` holds the first failure of the two and
    // its text goes into the reply.
    if (renamed) renamed = config::Rename(input->device_name);
    return Reply(type, Output{.status = true}, renamed ? "" : renamed.error().Message());
  }
  if (type == kAgentToAgentInfo) {
    auto info = DecodeRecord<AgentToAgentInfo>(msg.data);
    if (!info) return std::unexpected(info.error());
    // Nothing is sent back for an info; the sender can notice a refused or unsaved one only by the
    // reset.
    if (auto saved = SaveAgentToAgentInfo(*info, remote); !saved) {
      return std::unexpected(saved.error());
    }
    return std::nullopt;
  }
  // A type from this node's vocabulary that it does not handle, such as a "...Response", ends here
  // too.
  return std::unexpected(base::Error(fmt::format("unknown message type \"{}\"", type)));
}

}  // namespace zerla::agentToAgent
