/*
 * Answers stop streams, on which a relay announces a circuit from another peer. handleStreamV2
 * reads one CONNECT, wraps the stream in a Conn and pushes an offer into incoming_, leaving the OK
 * status to the offer's writeResponse. A request that fails before its offer is taken goes through
 * Refuse, which sends an error status and ends the stream.
 */
#include <fmt/format.h>

#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/log.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/circuitv2/pbconv.h"

namespace p2p::client {
namespace {

namespace pb = ::circuit::pb;

constexpr base::Duration kStopReadTimeout = base::seconds(60);
constexpr base::Duration kStopWriteTimeout = base::seconds(60);
// How long an offer may wait to be taken by incoming_ before the circuit is refused.
constexpr base::Duration kAcceptTimeout = base::seconds(10);

base::Result<void> WriteStatus(network::Stream& s, pb::Status status) {
  pb::StopMessage msg;
  msg.set_type(pb::StopMessage::STATUS);
  msg.set_status(status);
  std::ignore = s.SetWriteDeadline(base::RealClock().Now() + kStopWriteTimeout);
  auto written = circuitv2::DelimitedWriter(s).WriteMsg(msg);
  // Cleared after a failed write too; after an OK the same stream carries the connection, which
  // must not inherit this limit.
  std::ignore = s.SetWriteDeadline(std::nullopt);
  return written;
}

// Answers a stop request that will not become a connection, and ends its stream.
void Refuse(network::Stream& s, pb::Status status) {
  kLog.Debugf("protocol error: {} ({})", pb::Status_Name(status), static_cast<int>(status));
  if (auto w = WriteStatus(s, status); !w) {
    std::ignore = s.Reset();
    kLog.Debugf("error writing circuit response: {}", w.error().Message());
    return;
  }
  std::ignore = s.Close();
}

}  // namespace

void Client::handleStreamV2(std::shared_ptr<network::Stream> s) {
  kLog.Debugf("new relay/v2 stream from: {}", s->Conn()->RemotePeer().String());
  std::ignore = s->SetReadDeadline(base::RealClock().Now() + kStopReadTimeout);
  pb::StopMessage msg;
  {
    circuitv2::DelimitedReader reader(*s, circuitv2::kMaxMessageSize);
    // Timeouts and broken streams get the same status as bytes that do not decode.
    if (auto r = reader.ReadMsg(msg); !r) {
      Refuse(*s, pb::MALFORMED_MESSAGE);
      return;
    }
  }
  std::ignore = s->SetReadDeadline(std::nullopt);
  if (msg.type() != pb::StopMessage::CONNECT) {
    Refuse(*s, pb::UNEXPECTED_MESSAGE);
    return;
  }
  auto src = circuitv2::PeerToPeerInfoV2(msg.has_peer() ? &msg.peer() : nullptr);
  if (!src) {
    Refuse(*s, pb::MALFORMED_MESSAGE);
    return;
  }
  network::ConnStats stat = StatFromLimit(msg.has_limit() ? &msg.limit() : nullptr);
  kLog.Debugf("incoming relay connection from: {}", src->ID.String());

  auto conn = std::make_shared<Conn>(s, std::move(*src), std::move(stat), weak_from_this());
  // The callback holds the stream itself, so it stays usable for as long as the offer exists.
  accept offer{.conn = conn, .writeResponse = [s] { return WriteStatus(*s, pb::OK); }};
  // This wait runs on clock_, while the stream deadlines use the real clock. The end of the
  // client's context ends it early.
  auto [wait_ctx, cancel] = base::WithTimeout(ctx_.first, kAcceptTimeout, clock_);
  auto taken = incoming_.Push(wait_ctx, std::move(offer));
  cancel();
  if (!taken) Refuse(*s, pb::CONNECTION_FAILED);
}

}  // namespace p2p::client
