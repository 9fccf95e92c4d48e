#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/stream_control_frames.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/reader_wakes.h"
#include "quic/stream_frame_source.h"

namespace quic {

// What a stream Read or Write did: the bytes it moved, and the error it ended with, if any. Both
// matter at once: a Read may return the last bytes together with the end of the stream
// (quicvarint::ErrEOF()), a Write the bytes taken before a cancellation or a deadline.
struct IOResult {
  size_t n = 0;
  std::optional<base::Error> err;
};

// The writing direction of a stream, as applications see it. Thread-safe; Write blocks.
class SendStream {
 public:
  virtual ~SendStream() = default;
  // Abandons the direction: the peer gets a RESET_STREAM with `code`.
  virtual void CancelWrite(wire::StreamErrorCode code) = 0;
  // Ends the direction once everything written is sent (FIN).
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  // Ends when the direction is closed, cancelled (the StreamError as cause) or the connection ends.
  [[nodiscard]] virtual base::Context Context() const = 0;
  // nullopt: no deadline. Never fails.
  virtual base::Result<void> SetWriteDeadline(std::optional<base::Time> t) = 0;
  [[nodiscard]] virtual protocol::StreamID StreamID() const = 0;
  // Returns once all of `p` is taken or buffered, or on deadline, cancellation or shutdown.
  [[nodiscard]] virtual IOResult Write(base::ByteSpan p) = 0;
};

// The reading direction of a stream, as applications see it. Thread-safe; Read blocks until
// some data, the end of the stream or an error is there.
class ReceiveStream {
 public:
  virtual ~ReceiveStream() = default;
  // Stops reading: the peer gets a STOP_SENDING with `code` unless it already finished.
  virtual void CancelRead(wire::StreamErrorCode code) = 0;
  [[nodiscard]] virtual IOResult Read(std::span<uint8_t> p) = 0;
  virtual base::Result<void> SetReadDeadline(std::optional<base::Time> t) = 0;
  [[nodiscard]] virtual protocol::StreamID StreamID() const = 0;
};

// A bidirectional stream.
class Stream : public virtual SendStream, public virtual ReceiveStream {
 public:
  [[nodiscard]] protocol::StreamID StreamID() const override = 0;
  // Both deadlines at once.
  virtual base::Result<void> SetDeadline(std::optional<base::Time> t) = 0;
};

class sendStreamI;

// The connection as its streams see it. Streams call it with none of their locks held; the
// stream pointers stay valid until onStreamCompleted for that stream has returned, and no notice
// of a stream comes after its onStreamCompleted has begun.
class streamSender {
 public:
  virtual ~streamSender() = default;
  // A connection-level control frame (MAX_DATA) may be due.
  virtual void onHasConnectionData() = 0;
  // The stream has a RESET_STREAM, STOP_SENDING or MAX_STREAM_DATA to send.
  virtual void onHasStreamControlFrame(protocol::StreamID id, streamControlFrameGetter* getter) = 0;
  // The stream has STREAM data to send.
  virtual void onHasStreamData(protocol::StreamID id, sendStreamI* stream) = 0;
  // The stream is finished: drop it from the streams map and the framer. Called once per stream.
  virtual void onStreamCompleted(protocol::StreamID id) = 0;
};

// A send stream as the connection, the framer and the streams map hold it; the lower-case
// operations run on the connection's run loop.
class sendStreamI : public virtual SendStream, public sendStreamFrameSource {
 public:
  // The connection ended with `err`: Write fails with it from now on; nothing more is sent.
  virtual void closeForShutdown(base::Error err) = 0;
  virtual void handleStopSendingFrame(const wire::StopSendingFrame& f) = 0;
  // A MAX_STREAM_DATA or the peer's initial limit.
  virtual void updateSendWindow(protocol::ByteCount limit) = 0;
};

// A receive stream as the connection and the streams map hold it; the lower-case operations run
// on the connection's run loop. Errors close the connection.
class receiveStreamI : public virtual ReceiveStream {
 public:
  virtual void closeForShutdown(base::Error err) = 0;
  [[nodiscard]] virtual base::Result<void> handleResetStreamFrame(const wire::ResetStreamFrame& f,
                                                                  base::Time now) = 0;
  // A reader that waits for the data is not woken here but added to `wakes`, which the caller
  // raises once it has handled its batch of packets.
  [[nodiscard]] virtual base::Result<void> handleStreamFrame(std::unique_ptr<wire::StreamFrame> f,
                                                             base::Time now,
                                                             readerWakes& wakes) = 0;
};

// A bidirectional stream as the connection and the streams map hold it.
class streamI : public Stream, public sendStreamI, public receiveStreamI {
 public:
  void closeForShutdown(base::Error err) override = 0;
};

}  // namespace quic
