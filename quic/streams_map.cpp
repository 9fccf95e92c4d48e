/*
 * Routes stream operations to four tables, split by direction type and by which side opened the
 * stream. Applications open and accept through one set of methods, which fail while a 0-RTT
 * rejection is pending; frame handling looks streams up by ID and keeps working on the current
 * tables. Every method copies the table pointers under the mutex and works on the copy after
 * unlocking, except the reset, which closes and replaces the tables while holding it. Table errors
 * are converted for the stream's type and initiator before they leave.
 */
#include "quic/streams_map.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/qerr/errors.h"
#include "quic/receive_stream.h"
#include "quic/send_stream.h"
#include "quic/stream.h"

namespace quic {
namespace {

using protocol::Perspective;
using protocol::StreamID;
using protocol::StreamNum;
using protocol::StreamType;

// Unwraps a table result into `Out`, converting its error for the kind's initiator.
template <typename Out, typename In>
base::Result<std::shared_ptr<Out>> Converted(base::Result<std::shared_ptr<In>> r, StreamType type,
                                             Perspective initiator) {
  if (!r) return std::unexpected(convertStreamError(std::move(r).error(), type, initiator));
  // Only the pointer type changes; ownership moves along, and a null pointer in a successful
  // result stays null.
  return std::shared_ptr<Out>(std::move(*r));
}

// Keeps only the message of `err`; the type becomes a transport error, which is what closes a
// connection with a stream state code.
base::Error StreamStateError(const base::Error& err) {
  return qerr::ToError(qerr::TransportError{
      .ErrorCode = qerr::TransportErrorCode::kStreamStateError, .ErrorMessage = err.Message()});
}

}  // namespace

// `tables_` has to be initialised after the perspective and the two incoming limits, because
// initMaps reads them straight away. The sender, callbacks, context and clock are used only when a
// table later calls its functions.
streamsMap::streamsMap(base::Context ctx, streamSender& sender,
                       QueueControlFrame queue_control_frame, NewFlowController new_flow_controller,
                       uint64_t max_incoming_bidi_streams, uint64_t max_incoming_uni_streams,
                       Perspective perspective, base::Clock& clock)
    : ctx_(std::move(ctx)),
      perspective_(perspective),
      maxIncomingBidiStreams_(max_incoming_bidi_streams),
      maxIncomingUniStreams_(max_incoming_uni_streams),
      sender_(sender),
      queueControlFrame_(std::move(queue_control_frame)),
      newFlowController_(std::move(new_flow_controller)),
      clock_(clock),
      tables_(initMaps()) {}

// Builds a fresh set of tables, for the constructor and again after a 0-RTT rejection. The
// functions given to the tables capture `this`, so this object must stay in place for as long as a
// table may call them.
streamsMap::Tables streamsMap::initMaps() {
  const Perspective peer = protocol::Opposite(perspective_);
  auto queue_blocked = [this](std::unique_ptr<wire::StreamsBlockedFrame> f) {
    queueControlFrame_(std::move(f));
  };
  auto queue_max_streams = [this](std::unique_ptr<wire::MaxStreamsFrame> f) {
    queueControlFrame_(std::move(f));
  };
  // A factory of factories: the outgoing and incoming tables need the same kind of stream, but the
  // initiator is part of the ID, so it is fixed here per table.
  auto bidi = [this](Perspective initiator) {
    return [this, initiator](StreamNum num) -> std::shared_ptr<streamI> {
      const StreamID id = num.StreamID(StreamType::kBidi, initiator);
      return std::make_shared<stream>(ctx_, id, sender_, newFlowController_(id), clock_);
    };
  };
  Tables t;
  t.outgoingBidi = std::make_shared<outgoingStreamsMap<streamI>>(StreamType::kBidi,
                                                                 bidi(perspective_), queue_blocked);
  t.incomingBidi = std::make_shared<incomingStreamsMap<streamI>>(
      StreamType::kBidi, bidi(peer), maxIncomingBidiStreams_, queue_max_streams);
  t.outgoingUni = std::make_shared<outgoingStreamsMap<sendStreamI>>(
      StreamType::kUni,
      [this](StreamNum num) -> std::shared_ptr<sendStreamI> {
        const StreamID id = num.StreamID(StreamType::kUni, perspective_);
        // A one-way stream gets the connection's sender directly, since there is no second half
        // whose completion has to be awaited.
        return std::make_shared<sendStream>(ctx_, id, sender_, newFlowController_(id), clock_);
      },
      queue_blocked);
  t.incomingUni = std::make_shared<incomingStreamsMap<receiveStreamI>>(
      StreamType::kUni,
      [this, peer](StreamNum num) -> std::shared_ptr<receiveStreamI> {
        const StreamID id = num.StreamID(StreamType::kUni, peer);
        return std::make_shared<receiveStream>(id, sender_, newFlowController_(id), clock_);
      },
      maxIncomingUniStreams_, queue_max_streams);
  return t;
}

// For application calls only: nullopt from ResetFor0RTT until UseResetMaps. The result is a copy
// of shared pointers, so a caller may block in a table without holding the mutex, and that table
// outlives its replacement.
std::optional<streamsMap::Tables> streamsMap::usableTables() {
  std::lock_guard lock(mutex_);
  if (reset_) return std::nullopt;
  return tables_;
}

// Ignores `reset_`, so that frames, limits and deletions reach the new tables even while
// applications are still refused.
streamsMap::Tables streamsMap::tables() {
  std::lock_guard lock(mutex_);
  return tables_;
}

base::Result<std::shared_ptr<Stream>> streamsMap::OpenStream() {
  auto t = usableTables();
  if (!t) return std::unexpected(Err0RTTRejected());
  return Converted<Stream>(t->outgoingBidi->OpenStream(), StreamType::kBidi, perspective_);
}

base::Result<std::shared_ptr<Stream>> streamsMap::OpenStreamSync(const base::Context& ctx) {
  auto t = usableTables();
  if (!t) return std::unexpected(Err0RTTRejected());
  // May block until the peer allows another stream. It runs on the copied table; a reset meanwhile
  // closes that same table with the rejection error.
  return Converted<Stream>(t->outgoingBidi->OpenStreamSync(ctx), StreamType::kBidi, perspective_);
}

base::Result<std::shared_ptr<SendStream>> streamsMap::OpenUniStream() {
  auto t = usableTables();
  if (!t) return std::unexpected(Err0RTTRejected());
  return Converted<SendStream>(t->outgoingUni->OpenStream(), StreamType::kUni, perspective_);
}

base::Result<std::shared_ptr<SendStream>> streamsMap::OpenUniStreamSync(const base::Context& ctx) {
  auto t = usableTables();
  if (!t) return std::unexpected(Err0RTTRejected());
  return Converted<SendStream>(t->outgoingUni->OpenStreamSync(ctx), StreamType::kUni, perspective_);
}

base::Result<std::shared_ptr<Stream>> streamsMap::AcceptStream(const base::Context& ctx) {
  auto t = usableTables();
  if (!t) return std::unexpected(Err0RTTRejected());
  return Converted<Stream>(t->incomingBidi->AcceptStream(ctx), StreamType::kBidi,
                           protocol::Opposite(perspective_));
}

base::Result<std::shared_ptr<ReceiveStream>> streamsMap::AcceptUniStream(const base::Context& ctx) {
  auto t = usableTables();
  if (!t) return std::unexpected(Err0RTTRejected());
  return Converted<ReceiveStream>(t->incomingUni->AcceptStream(ctx), StreamType::kUni,
                                  protocol::Opposite(perspective_));
}

// The ID alone selects the table. In QUIC its lowest bit names the initiator and the next one the
// type: ID 8 ends in 00, a bidirectional stream opened by the client, so a client finds it in the
// outgoing table and a server in the incoming one.
base::Result<void> streamsMap::DeleteStream(StreamID id) {
  const Tables t = tables();
  const StreamNum num = id.StreamNum();
  const StreamType type = id.Type();
  const Perspective initiator = id.InitiatedBy();
  base::Result<void> r;
  if (initiator == perspective_) {
    r = type == StreamType::kUni ? t.outgoingUni->DeleteStream(num)
                                 : t.outgoingBidi->DeleteStream(num);
  } else {
    r = type == StreamType::kUni ? t.incomingUni->DeleteStream(num)
                                 : t.incomingBidi->DeleteStream(num);
  }
  if (!r) return std::unexpected(convertStreamError(std::move(r).error(), type, initiator));
  return {};
}

// Whatever goes wrong in the lookup counts as the peer's violation of stream state, so each error
// is turned into that transport error here, in one place.
base::Result<std::shared_ptr<receiveStreamI>> streamsMap::GetOrOpenReceiveStream(StreamID id) {
  auto r = getOrOpenReceiveStream(id);
  if (!r) return std::unexpected(StreamStateError(r.error()));
  return r;
}

base::Result<std::shared_ptr<receiveStreamI>> streamsMap::getOrOpenReceiveStream(StreamID id) {
  const Tables t = tables();
  const StreamNum num = id.StreamNum();
  const Perspective initiator = id.InitiatedBy();
  if (id.Type() == StreamType::kUni) {
    if (initiator == perspective_) {
      // We opened this one-way stream, so only we send on it; a frame that needs its receiving
      // side is an error whether or not the stream exists.
      return std::unexpected(
          base::Error(fmt::format("peer attempted to open receive stream {}", id.value)));
    }
    return Converted<receiveStreamI>(t.incomingUni->GetOrOpenStream(num), StreamType::kUni,
                                     initiator);
  }
  if (initiator == perspective_) {
    // Looked up but never created: only the local side may open streams with this initiator. The
    // incoming tables below may instead open the stream on its first frame.
    return Converted<receiveStreamI>(t.outgoingBidi->GetStream(num), StreamType::kBidi, initiator);
  }
  return Converted<receiveStreamI>(t.incomingBidi->GetOrOpenStream(num), StreamType::kBidi,
                                   initiator);
}

base::Result<std::shared_ptr<sendStreamI>> streamsMap::GetOrOpenSendStream(StreamID id) {
  auto r = getOrOpenSendStream(id);
  if (!r) return std::unexpected(StreamStateError(r.error()));
  return r;
}

// Mirror image of getOrOpenReceiveStream: here one-way streams of our own are valid, and those of
// the peer are refused because we only receive on them.
base::Result<std::shared_ptr<sendStreamI>> streamsMap::getOrOpenSendStream(StreamID id) {
  const Tables t = tables();
  const StreamNum num = id.StreamNum();
  const Perspective initiator = id.InitiatedBy();
  if (id.Type() == StreamType::kUni) {
    if (initiator == perspective_) {
      return Converted<sendStreamI>(t.outgoingUni->GetStream(num), StreamType::kUni, initiator);
    }
    return std::unexpected(
        base::Error(fmt::format("peer attempted to open send stream {}", id.value)));
  }
  if (initiator == perspective_) {
    return Converted<sendStreamI>(t.outgoingBidi->GetStream(num), StreamType::kBidi, initiator);
  }
  return Converted<sendStreamI>(t.incomingBidi->GetOrOpenStream(num), StreamType::kBidi, initiator);
}

// The peer's limit governs the streams we open, so only the outgoing tables change; the incoming
// limits are ours and were fixed at construction.
void streamsMap::HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) {
  const Tables t = tables();
  if (f.Type == StreamType::kUni) {
    t.outgoingUni->SetMaxStream(f.MaxStreamNum);
  } else {
    t.outgoingBidi->SetMaxStream(f.MaxStreamNum);
  }
}

void streamsMap::UpdateLimits(const wire::TransportParameters& p) {
  const Tables t = tables();
  // In the peer's parameters "remote" is seen from its side, meaning streams opened by us, hence
  // the outgoing table.
  t.outgoingBidi->UpdateSendWindow(p.InitialMaxStreamDataBidiRemote);
  t.outgoingBidi->SetMaxStream(p.MaxBidiStreamNum);
  t.outgoingUni->UpdateSendWindow(p.InitialMaxStreamDataUni);
  t.outgoingUni->SetMaxStream(p.MaxUniStreamNum);
}

void streamsMap::closeTables(const Tables& t, const base::Error& err) {
  t.outgoingBidi->CloseWithError(err);
  t.outgoingUni->CloseWithError(err);
  t.incomingBidi->CloseWithError(err);
  t.incomingUni->CloseWithError(err);
}

// Closes a snapshot after the mutex is released, so the tables are not closed under this lock.
void streamsMap::CloseWithError(base::Error err) { closeTables(tables(), err); }

// Closing the old tables fails the calls still using them, while the flag refuses new ones. Both
// happen under one lock with the replacement, so no caller sees the new tables with the flag
// unset. The new outgoing tables start without the limits set on the old ones and need
// UpdateLimits again.
void streamsMap::ResetFor0RTT() {
  std::lock_guard lock(mutex_);
  reset_ = true;
  closeTables(tables_, Err0RTTRejected());
  tables_ = initMaps();
}

// Lets applications use the tables that ResetFor0RTT put in place; nothing is rebuilt here.
void streamsMap::UseResetMaps() {
  std::lock_guard lock(mutex_);
  reset_ = false;
}

}  // namespace quic
