// Frame handling: the frames of one unpacked packet, and the handshake driven by CRYPTO data.

#include <deque>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quic/connection.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frame_log.h"
#include "quic/logging/frame.h"

namespace quic {

namespace {

// We announce max_datagram_frame_size 16383 and take nothing larger.
constexpr protocol::ByteCount kMaxDatagramFrameSize = 16383;

// Merges the call operators of several lambdas into one visitor. None of the lambdas passed in
// handleFrame is generic, so a frame type added to the variant without a matching lambda stops the
// build instead of being ignored.
template <typename... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

// Builds an error for a breach found on our side. Remote is not set, unlike in the errors
// handleFrame makes from the peer's CONNECTION_CLOSE, so handleCloseError does not take it for a
// remote close.
base::Error ProtocolViolation(std::string message) {
  return qerr::ToError(
      qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kProtocolViolation,
                           .ErrorMessage = std::move(message)});
}

// PADDING needs no case here, because the parser returns no frame for it.
bool IsAckEliciting(const wire::ParsedFrame& f) {
  return !std::holds_alternative<wire::AckFrame*>(f) &&
         !std::holds_alternative<wire::ConnectionCloseFrame>(f);
}

// RFC 9000 section 9.1.
bool IsProbing(const wire::ParsedFrame& f) {
  // A single frame outside this list makes the whole packet non-probing.
  return std::holds_alternative<wire::PathChallengeFrame>(f) ||
         std::holds_alternative<wire::PathResponseFrame>(f) ||
         std::holds_alternative<wire::NewConnectionIDFrame>(f);
}

// Keeps what the tracing form of `f` points to alive until the frame logger has run: a copy of
// the frame, unless its tracing form is a copy already.
logging::Frame LoggingFrame(const wire::ParsedFrame& f, std::deque<wire::ParsedFrame>& keep) {
  // The variant holds a unique_ptr and so can't be copied as a whole. Visiting it allows a copy of
  // just the alternative at hand.
  return std::visit(
      [&](const auto& frame) -> logging::Frame {
        using T = std::decay_t<decltype(frame)>;
        if constexpr (std::is_same_v<T, wire::AckFrame*>) {
          return logging::ToTracingFrame(*frame);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<wire::StreamFrame>>) {
          return logging::ToTracingFrame(*frame);
        } else {
          // The tracing form is built from the kept copy, not from the frame, because handleFrame
          // moves from the frame right afterwards.
          return logging::ToTracingFrame(std::get<T>(keep.emplace_back(frame)));
        }
      },
      f);
}

}  // namespace

// Parses and handles the frames of one packet in order, gathering the two flags as it goes. With a
// logger it goes on parsing after a handling error, so that the log shows the frames behind it
// too; without one it returns at the first error.
base::Result<connection::handledFrames> connection::handleFrames(
    std::span<uint8_t> data, const protocol::ConnectionID& dest_conn_id,
    protocol::EncryptionLevel level, std::function<void(std::span<const logging::Frame>)> log,
    base::Time rcv_time) {
  std::vector<logging::Frame> logged;
  // A deque, since appending to it leaves references to earlier elements valid; a growing vector
  // would move the copies that logged frames point to.
  std::deque<wire::ParsedFrame> kept_for_log;
  if (log) logged.reserve(4);
  // Remembered so that the completion step runs only for the packet during which the flag turned
  // true.
  const bool handshake_was_complete = handshakeComplete_;
  handledFrames result;
  std::optional<base::Error> handle_err;
  while (!data.empty()) {
    auto parsed = frameParser_->ParseNext(data, level, version_);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    data = data.subspan(parsed->consumed);
    // No frame means that only padding was left; it sets neither flag.
    if (!parsed->frame) break;
    wire::ParsedFrame& f = *parsed->frame;
    if (IsAckEliciting(f)) result.ackEliciting = true;
    if (!IsProbing(f)) result.nonProbing = true;
    // Must come before handleFrame, which takes the frame's contents away.
    if (log) logged.push_back(LoggingFrame(f, kept_for_log));
    // After a failure the rest is only logged: the connection is closing.
    if (handle_err) continue;
    if (auto handled = handleFrame(std::move(f), level, dest_conn_id, rcv_time); !handled) {
      if (!log) return std::unexpected(std::move(handled).error());
      handle_err = std::move(handled).error();
    }
  }
  if (log) {
    // Called once for the packet, while kept_for_log is still alive, and before a handling error
    // is returned.
    log(logged);
    if (handle_err) return std::unexpected(std::move(*handle_err));
  }
  // Runs after every frame of the packet, so that an ACK behind the completing CRYPTO frame is
  // handled first.
  if (!handshake_was_complete && handshakeComplete_) {
    // Not reached after a handling error, as both paths above have returned by then.
    if (auto done = handleHandshakeComplete(rcv_time); !done) {
      return std::unexpected(std::move(done).error());
    }
  }
  return result;
}

// Dispatches one frame by its type. The frame is taken by value so that the lambdas can move its
// payload on; an ACK is held by plain pointer and only read.
base::Result<void> connection::handleFrame(wire::ParsedFrame f, protocol::EncryptionLevel level,
                                           const protocol::ConnectionID& dest_conn_id,
                                           base::Time rcv_time) {
  runLoopThread_.Check("connection::handleFrame");
  if (logger_.Debug()) wire::LogFrame(logger_, wire::AsFrame(f), false);
  // std::visit needs the same return type from every lambda, hence the spelled-out result type on
  // those that return {} or std::unexpected.
  return std::visit(
      overloaded{
          [&](wire::CryptoFrame& fr) { return handleCryptoFrame(std::move(fr), level, rcv_time); },
          [&](std::unique_ptr<wire::StreamFrame>& fr) {
            return handleStreamFrame(std::move(fr), rcv_time);
          },
          [&](wire::AckFrame* fr) { return handleAckFrame(*fr, level, rcv_time); },
          [&](wire::ConnectionCloseFrame& fr) -> base::Result<void> {
            // A peer's close is reported as an error, which also ends the handling of the packet.
            // Remote = true later makes handleCloseError skip sending a CONNECTION_CLOSE of our
            // own.
            if (fr.IsApplicationError) {
              return std::unexpected(qerr::ToError(qerr::ApplicationError{
                  .Remote = true, .ErrorCode = fr.ErrorCode, .ErrorMessage = fr.ReasonPhrase}));
            }
            return std::unexpected(qerr::ToError(qerr::TransportError{
                .Remote = true,
                .FrameType = fr.FrameType,
                .ErrorCode = static_cast<qerr::TransportErrorCode>(fr.ErrorCode),
                .ErrorMessage = fr.ReasonPhrase}));
          },
          [&](wire::ResetStreamFrame& fr) { return handleResetStreamFrame(fr, rcv_time); },
          [&](wire::MaxDataFrame& fr) -> base::Result<void> {
            // Raises the limit of the whole connection; the limit of one stream goes through
            // handleMaxStreamDataFrame.
            connFlowController_->UpdateSendWindow(fr.MaximumData);
            return {};
          },
          [&](wire::MaxStreamDataFrame& fr) { return handleMaxStreamDataFrame(fr); },
          [&](wire::MaxStreamsFrame& fr) -> base::Result<void> {
            streamsMap_->HandleMaxStreamsFrame(fr);
            return {};
          },
          [&](wire::DataBlockedFrame&) -> base::Result<void> { return {}; },
          [&](wire::StreamsBlockedFrame&) -> base::Result<void> { return {}; },
          [&](wire::PingFrame&) -> base::Result<void> { return {}; },
          [&](wire::StreamDataBlockedFrame& fr) -> base::Result<void> {
            // Only an invalid stream ID matters here: it closes the connection.
            auto stream = streamsMap_->GetOrOpenReceiveStream(fr.StreamID);
            if (!stream) return std::unexpected(std::move(stream).error());
            return {};
          },
          [&](wire::StopSendingFrame& fr) { return handleStopSendingFrame(fr); },
          [&](wire::PathChallengeFrame& fr) -> base::Result<void> {
            // The answer echoes the challenge's data. It is only queued here and leaves with a
            // later packet.
            auto response = std::make_unique<wire::PathResponseFrame>();
            response->Data = fr.Data;
            queueControlFrame(std::move(response));
            return {};
          },
          [&](wire::PathResponseFrame& fr) { return handlePathResponseFrame(fr); },
          [&](wire::NewTokenFrame& fr) { return handleNewTokenFrame(fr); },
          [&](wire::NewConnectionIDFrame& fr) { return connIDManager_->Add(fr); },
          [&](wire::RetireConnectionIDFrame& fr) {
            // The ID this packet was addressed to goes along, because a peer may not retire the ID
            // it is using in the same packet.
            return connIDGenerator_->Retire(fr.SequenceNumber, dest_conn_id);
          },
          [&](wire::HandshakeDoneFrame&) -> base::Result<void> {
            // Only servers send this frame, so a server that receives one closes the connection.
            if (perspective_ == protocol::Perspective::kServer) {
              return std::unexpected(ProtocolViolation("received a HANDSHAKE_DONE frame"));
            }
            // The handshake may already be confirmed, by an earlier copy of this frame or by an
            // acknowledged 1-RTT packet, and must not be confirmed twice.
            if (handshakeConfirmed_) return {};
            return handleHandshakeConfirmed(rcv_time);
          },
          [&](wire::DatagramFrame& fr) { return handleDatagramFrame(std::move(fr)); },
      },
      f);
}

// Stores the data first, then hands on whatever has become contiguous. If bytes 3 and 4 arrive
// before bytes 0 to 2, the loop finds nothing the first time; the second frame then releases all
// five in order.
base::Result<void> connection::handleCryptoFrame(wire::CryptoFrame f,
                                                 protocol::EncryptionLevel level,
                                                 base::Time rcv_time) {
  if (auto handled = cryptoStreamManager_->HandleCryptoFrame(std::move(f), level); !handled) {
    return handled;
  }
  while (std::optional<cryptoChunk> chunk = cryptoStreamManager_->GetCryptoData(level)) {
    if (auto handled = cryptoStreamHandler_->HandleMessage(chunk->Data(), level); !handled) {
      return handled;
    }
  }
  // Runs once after all chunks, and also when no chunk was ready.
  return handleHandshakeEvents(rcv_time);
}

// Drains the handshake driver's events until it reports none. An error returns at once and leaves
// the later events unread.
base::Result<void> connection::handleHandshakeEvents(base::Time now) {
  runLoopThread_.Check("connection::handleHandshakeEvents");
  using handshake::EventKind;
  for (;;) {
    handshake::Event ev = cryptoStreamHandler_->NextEvent();
    switch (ev.Kind) {
      case EventKind::EventNoEvent:
        return {};
      case EventKind::EventWriteInitialData:
        (void)initialStream_.Write(ev.Data);  // queueing never fails
        break;
      case EventKind::EventWriteHandshakeData:
        (void)handshakeStream_.Write(ev.Data);
        break;
      case EventKind::EventReceivedReadKeys:
        // New read keys may open packets that could not be decrypted before. They are appended in
        // arrival order to the list to be processed, not handled here in the middle of a packet.
        for (receivedPacket& p : undecryptablePackets_) {
          undecryptablePacketsToProcess_.push_back(std::move(p));
        }
        // The elements were moved from, so they must not stay in the list.
        undecryptablePackets_.clear();
        break;
      case EventKind::EventDiscard0RTTKeys:
        if (auto dropped = dropEncryptionLevel(protocol::EncryptionLevel::k0RTT, now); !dropped) {
          return dropped;
        }
        break;
      case EventKind::EventReceivedTransportParameters:
        // The event carries a pointer that is dereferenced unchecked, so both parameter events
        // must come with parameters set.
        if (auto handled = handleTransportParameters(*ev.TransportParameters); !handled) {
          return handled;
        }
        break;
      case EventKind::EventRestoredTransportParameters:
        // Restored before the event fires, so that whoever waits for early readiness finds the
        // parameters in place.
        restoreTransportParameters(*ev.TransportParameters);
        earlyConnReadyChan_.Fire();
        break;
      case EventKind::EventHandshakeComplete:
        // The completion step runs once the whole packet is handled (handleFrames).
        handshakeComplete_ = true;
        break;
    }
  }
}

// The lookup has three outcomes: an error for an invalid stream ID, which closes the connection; a
// null stream for one already gone; or a live stream that takes over the frame.
base::Result<void> connection::handleStreamFrame(std::unique_ptr<wire::StreamFrame> f,
                                                 base::Time rcv_time) {
  auto stream = streamsMap_->GetOrOpenReceiveStream(f->StreamID);
  if (!stream) return std::unexpected(std::move(stream).error());
  // A stream that was closed and forgotten: late data for it is ignored.
  if (!*stream) {
    // The frame goes back for reuse, since no stream will take ownership of it.
    wire::StreamFrame::PutBack(std::move(f));
    return {};
  }
  return (*stream)->handleStreamFrame(std::move(f), rcv_time, readerWakes_);
}

base::Result<void> connection::handleResetStreamFrame(const wire::ResetStreamFrame& f,
                                                      base::Time rcv_time) {
  auto stream = streamsMap_->GetOrOpenReceiveStream(f.StreamID);
  if (!stream) return std::unexpected(std::move(stream).error());
  // As with late data, a reset for a stream already gone is ignored.
  if (!*stream) return {};
  return (*stream)->handleResetStreamFrame(f, rcv_time);
}

// The limit concerns what we send, so the send side is looked up. An invalid ID is an error, while
// a stream already gone is skipped.
base::Result<void> connection::handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f) {
  auto stream = streamsMap_->GetOrOpenSendStream(f.StreamID);
  if (!stream) return std::unexpected(std::move(stream).error());
  if (*stream) (*stream)->updateSendWindow(f.MaximumStreamData);
  return {};
}

// The peer no longer wants our data, so this too looks up the send side and treats a missing
// stream as success.
base::Result<void> connection::handleStopSendingFrame(const wire::StopSendingFrame& f) {
  auto stream = streamsMap_->GetOrOpenSendStream(f.StreamID);
  if (!stream) return std::unexpected(std::move(stream).error());
  if (*stream) (*stream)->handleStopSendingFrame(f);
  return {};
}

base::Result<void> connection::handlePathResponseFrame(const wire::PathResponseFrame& f) {
  logger_.Debugf("received PATH_RESPONSE frame: [{}]", fmt::join(f.Data, " "));
  // Without a path manager there is no probe this could answer.
  if (!pathManager_) return std::unexpected(ProtocolViolation("unexpected PATH_RESPONSE frame"));
  pathManager_->HandlePathResponseFrame(f);
  return {};
}

base::Result<void> connection::handleNewTokenFrame(const wire::NewTokenFrame& f) {
  if (perspective_ == protocol::Perspective::kServer) {
    // Tokens go from server to client only.
    return std::unexpected(ProtocolViolation("received NEW_TOKEN frame from the client"));
  }
  // The key is this connection's tokenStoreKey_. Without a store the token is dropped, which is
  // not an error.
  if (config_.TokenStore) config_.TokenStore->Put(tokenStoreKey_, ClientToken{.data = f.Token});
  return {};
}

// Passes the ACK to loss recovery first. The steps below run only if it reports that a 1-RTT
// packet was acknowledged, so ACKs of Initial and Handshake packets stop at the early return.
base::Result<void> connection::handleAckFrame(const wire::AckFrame& f,
                                              protocol::EncryptionLevel level,
                                              base::Time rcv_time) {
  auto acked_1rtt = sentPacketHandler_->ReceivedAck(f, level, timing_.lastPacketReceivedTime);
  if (!acked_1rtt) return std::unexpected(std::move(acked_1rtt).error());
  if (!*acked_1rtt) return {};
  // An acknowledged 1-RTT packet confirms the handshake (RFC 9001 section 4.1.2).
  if (perspective_ == protocol::Perspective::kClient && !handshakeConfirmed_) {
    if (auto confirmed = handleHandshakeConfirmed(rcv_time); !confirmed) return confirmed;
  }
  if (mtuDiscoverer_) {
    const protocol::ByteCount size = mtuDiscoverer_->CurrentSize();
    // The size in use only grows: with 1252 in use, a discovered 1400 is passed on, while an equal
    // or smaller value changes nothing.
    if (size > mtuSizeInUse_) {
      mtuSizeInUse_ = size;
      sentPacketHandler_->SetMaxDatagramSize(size);
    }
  }
  // Also when the size stayed: the acknowledgement may have shortened the packet numbers.
  updateDatagramLimit();
  return cryptoStreamHandler_->SetLargest1RTTAcked(f.LargestAcked());
}

base::Result<void> connection::handleDatagramFrame(wire::DatagramFrame&& f) {
  // The length counts the whole frame, not just its data. With a type byte and a two-byte length
  // field, 16380 bytes of data make 16383 and pass; 16381 make 16384 and are refused.
  if (f.Length(version_) > kMaxDatagramFrameSize) {
    return std::unexpected(ProtocolViolation("DATAGRAM frame too large"));
  }
  datagramQueue_->HandleDatagramFrame(std::move(f));
  return {};
}

}  // namespace quic
