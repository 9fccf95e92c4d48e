/*
 * Carries one request, and if wanted one reply, over a fresh stream to a peer. Both send functions
 * open the stream with OpenStream and write with WriteRequest; the one with a reply then ends its
 * own direction and collects the answer with ReadMessage. A message has no length prefix: the end
 * of the sender's direction marks its end, so a sender that does not close leaves the reader
 * waiting for its deadline.
 */
#include "internal/dataPlane/agentToAgent/transport.h"

#include <array>

#include <fmt/format.h>

#include "base/full_io.h"
#include "base/sync.h"
#include "base/text.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::agentToAgent {
namespace {

base::Result<void> WriteRequest(p2p::network::Stream& stream, std::string_view ctl_type,
                                std::optional<base::Bytes> payload) {
  const std::string text =
      EncodeCtlMsg({.ctl_type = std::string(ctl_type), .data = std::move(payload)});
  return base::WriteFull(stream, base::AsSpan(text));
}

}  // namespace

base::Result<std::shared_ptr<p2p::network::Stream>> OpenStream(const Node& node,
                                                               std::string_view target) {
  auto id = p2p::peer::Decode(target);
  if (!id) return std::unexpected(id.error());
  // The deadline covers opening only. It is cancelled on return, while the stream lives on.
  auto [deadline, cancel] = base::WithTimeout(node.ctx, kOpenTimeout, node.clock);
  base::ScopeExit release([&] { cancel(); });
  const base::Context ctx = p2p::network::WithAllowLimitedConn(deadline, std::string(kProtocol));
  return node.host.NewStream(ctx, *id, {std::string(kProtocol)});
}

Message ReadMessage(const Node& node, const std::shared_ptr<p2p::network::Stream>& stream) {
  auto [deadline, cancel] = base::WithTimeout(node.ctx, kReadTimeout, node.clock);
  base::ScopeExit release([&] { cancel(); });
  // A reset ends a read that blocks; the read then fails and the loop below ends.
  base::AfterFuncHandle stop_reset = base::AfterFunc(deadline, [stream] { (void)stream->Reset(); });
  Message msg;
  std::array<uint8_t, 4096> buf{};
  while (true) {
    auto n = stream->Read(buf);
    if (!n) {
      // The end of the stream is how a message normally finishes, so it is not reported as an
      // error.
      if (!n.error().Is(base::kEOF)) msg.error = n.error();
      break;
    }
    if (*n == 0) break;
    // Checked before the chunk is added, so bytes never grows past the bound: with a bound of
    // 65536 and 61440 bytes held, a chunk of 4096 still fits, and one byte more resets the stream.
    if (msg.bytes.size() + *n > kMaxMessageBytes) {
      (void)stream->Reset();
      msg.error = base::Error(fmt::format("message exceeds {} bytes", kMaxMessageBytes));
      msg.over_bound = true;
      break;
    }
    msg.bytes.insert(msg.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  // Stopped first: the release below cancels the deadline, which would run the reset.
  const bool reset_ran = !stop_reset.Stop();
  // Without an error the message was complete before the reset came, and it stands. A message that
  // was too long keeps its own error.
  if (reset_ran && msg.error && !msg.over_bound) {
    // The read failed on the reset of the deadline or of the node's context ending.
    msg.over_bound = true;
    msg.error = node.ctx.IsDone() ? node.ctx.Cause()
                                  : base::Error(fmt::format("message not read within {}",
                                                            base::DurationString(kReadTimeout)));
  }
  return msg;
}

// Success means that the stream was opened, not that the peer received or accepted the request.
base::Result<void> sendCtlMsg(const Node& node, std::string_view ctl_type,
                              std::optional<base::Bytes> payload, std::string_view target) {
  auto stream = OpenStream(node, target);
  if (!stream) return std::unexpected(stream.error());
  (void)WriteRequest(**stream, ctl_type, std::move(payload));
  (void)(*stream)->Close();
  return {};
}

base::Result<base::Bytes> sendCtlMsgWithResponse(const Node& node, std::string_view ctl_type,
                                                 std::optional<base::Bytes> payload,
                                                 std::string_view target) {
  auto opened = OpenStream(node, target);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<p2p::network::Stream> stream = std::move(*opened);
  // Closes the stream on every way out, also after a failed write or read.
  base::ScopeExit close([&] { (void)stream->Close(); });
  if (auto written = WriteRequest(*stream, ctl_type, std::move(payload)); !written) {
    return std::unexpected(written.error());
  }
  // The peer reads until our end; a failure here shows again as a failed read.
  (void)stream->CloseWrite();
  Message reply = ReadMessage(node, stream);
  // A partly read reply is dropped here, so callers never decode a cut-off message.
  if (reply.error) return std::unexpected(base::Wrap(std::move(*reply.error), "reading the reply"));
  return std::move(reply.bytes);
}

}  // namespace zerla::agentToAgent
