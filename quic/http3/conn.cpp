/*
 * Runs what an HTTP/3 connection shares between its requests: unidirectional streams, SETTINGS,
 * datagrams and the idle timer. handleUnidirectionalStreams gives each incoming stream a task that
 * reads its type; the control stream's SETTINGS are published through receivedSettings_ and may
 * start the datagram task. That task uses the stream ID in a datagram to find the datagrammer that
 * acceptStream registered in streams_. streamMx_ guards that map and closing_, and the idle timer
 * is meant to run only while the map is empty.
 */
#include "quic/http3/conn.h"

#include <vector>

#include "quic/http3/stream_io.h"
#include "quic/http3/stream_tasks.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"

namespace quic::http3 {

std::shared_ptr<connection> newConnection(const base::Context& ctx,
                                          std::shared_ptr<Connection> quic, bool enableDatagrams,
                                          protocol::Perspective perspective,
                                          std::optional<utils::Logger> logger,
                                          base::Duration idleTimeout, base::Clock& clock) {
  // acceptStream and newDatagrammer use weak_from_this, which works only for an object owned by a
  // shared_ptr; hence this factory.
  return std::shared_ptr<connection>(new connection(
      ctx, std::move(quic), enableDatagrams, perspective, std::move(logger), idleTimeout, clock));
}

connection::connection(const base::Context& ctx, std::shared_ptr<Connection> quic,
                       bool enableDatagrams, protocol::Perspective perspective,
                       std::optional<utils::Logger> logger, base::Duration idleTimeout,
                       base::Clock& clock)
    : ctx_(ctx),
      quic_(std::move(quic)),
      enableDatagrams_(enableDatagrams),
      perspective_(perspective),
      logger_(std::move(logger)) {
  // Without a positive timeout idleTimer_ stays null, so the other methods test it before use.
  if (idleTimeout > base::Duration(0)) {
    // The timer holds the QUIC connection, not this one: its close may outlast our users.
    idleTimer_ = std::make_unique<idleTimer>(clock, idleTimeout, [quic = quic_] {
      (void)quic->CloseWithError(static_cast<qerr::ApplicationErrorCode>(ErrCode::kNoError),
                                 "idle timeout");
    });
    // Started at once, so a connection that never gets a stream times out too.
    idleTimer_->Start();
  }
}

connection::~connection() {
  // The datagram task first: a close it makes still stops the idle timer.
  std::unique_ptr<base::Task> datagrams;
  {
    // The task is moved out under the lock but ended after it is released, so tasksMx_ is not held
    // during the wait.
    std::lock_guard lock(tasksMx_);
    datagrams = std::move(datagramTask_);
  }
  datagrams.reset();
  idleTimer_.reset();  // joins an idle close that is running
}

// Null until the peer's SETTINGS have arrived. Only the first control stream is parsed, so
// settings_ is written once, before the event fires, and can be read afterwards without a lock.
// The pointer is good for as long as the connection lives.
const Settings* connection::Settings() const {
  return receivedSettings_.IsFired() ? &*settings_ : nullptr;
}

base::Result<void> connection::CloseWithError(ErrCode code, std::string_view reason) {
  {
    std::lock_guard lock(streamMx_);
    closing_ = true;  // a stream that ends later must not restart the timer
    if (idleTimer_) idleTimer_->Stop();
  }
  // Outside streamMx_, because a stream that ends during the close may enter clearStream, which
  // takes that lock.
  return quic_->CloseWithError(static_cast<qerr::ApplicationErrorCode>(code), reason);
}

base::Result<std::pair<std::shared_ptr<Stream>, std::shared_ptr<datagrammer>>>
connection::acceptStream(const base::Context& ctx) {
  auto accepted = quic_->AcceptStream(ctx);
  if (!accepted) return std::unexpected(accepted.error());
  std::shared_ptr<Stream> stream = *std::move(accepted);
  const protocol::StreamID id = stream->StreamID();
  auto datagrams = newDatagrammer(id);
  {
    std::lock_guard lock(streamMx_);
    streams_[id] = datagrams;
    // Only the step from no stream to one stops the timer; with a second stream it is already
    // stopped.
    if (streams_.size() == 1 && idleTimer_) idleTimer_->Stop();
  }
  return std::pair{std::shared_ptr<Stream>(
                       stateTrackingStream::New(std::move(stream), weak_from_this(), datagrams)),
                   datagrams};
}

// The callback holds the connection weakly, so a datagrammer that outlives it gets a closed error
// when it sends. Registering it in streams_ is left to the caller.
std::shared_ptr<datagrammer> connection::newDatagrammer(protocol::StreamID id) {
  return std::make_shared<datagrammer>(
      [weak = weak_from_this(), id](base::ByteSpan payload) -> base::Result<void> {
        auto self = weak.lock();
        if (!self) return std::unexpected(qerr::ErrNetClosed());
        return self->sendDatagram(id, payload);
      });
}

void connection::clearStream(protocol::StreamID id) {
  std::lock_guard lock(streamMx_);
  streams_.erase(id);
  // With streams 0 and 4 registered, clearing 0 leaves the timer stopped and clearing 4 starts it
  // again.
  if (streams_.empty() && idleTimer_ && !closing_) idleTimer_->Start();
}

// The payload is prefixed with the stream ID divided by 4, as request streams have IDs that are
// multiples of 4: stream 8 is sent as 2. The 8 extra bytes reserved are the longest a varint can
// be.
base::Result<void> connection::sendDatagram(protocol::StreamID id, base::ByteSpan payload) {
  base::Bytes b;
  b.reserve(payload.size() + 8);
  quicvarint::Append(b, static_cast<uint64_t>(id.value) / 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return quic_->SendDatagram(b);
}

// Runs until accepting fails, which includes ctx being cancelled. The stream tasks hold hijacker
// by reference, so they must not outlive this call.
void connection::handleUnidirectionalStreams(const base::Context& ctx, uniStreamHijacker hijacker) {
  streamTasks<ReceiveStream> tasks;
  for (;;) {
    auto accepted = quic_->AcceptUniStream(ctx);
    if (!accepted) {
      debug("accepting unidirectional stream failed error={}", accepted.error().Message());
      break;
    }
    std::shared_ptr<ReceiveStream> stream = *std::move(accepted);
    const bool started = tasks.start(stream,
                                     [this, stream, &hijacker](const base::Context& task_ctx) {
                                       handleUnidirectionalStream(task_ctx, stream, hijacker);
                                     },
                                     {.name = "h3-uni", .parent = ctx});
    if (!started) {
      // No thread for it: the stream is refused, the connection goes on.
      ++refusedStreams_;
      stream->CancelRead(static_cast<wire::StreamErrorCode>(ErrCode::kExcessiveLoad));
    }
  }
}

void connection::handleUnidirectionalStream(const base::Context& ctx,
                                            const std::shared_ptr<ReceiveStream>& stream,
                                            const uniStreamHijacker& hijacker) {
  streamSource source(*stream);
  auto r = quicvarint::NewReader(source);
  const ConnectionTracingID* tracing = quic_->Context().Value(ConnectionTracingKey);
  // 0 stands for a connection without a tracing ID.
  const ConnectionTracingID tracing_id = tracing != nullptr ? *tracing : 0;
  auto type = quicvarint::Read(*r);
  // Stopped from our side: the read failed because of that, not because of the peer.
  if (!type && ctx.IsDone()) return;
  if (!type) {
    // A stream whose type could not be read is offered as type 0 with the error; true means the
    // hijacker has dealt with it.
    if (hijacker && hijacker(0, tracing_id, stream, type.error())) return;
    debug("reading stream type on stream failed stream ID={} error={}", stream->StreamID(),
          type.error().Message());
    return;
  }
  switch (*type) {
    case kStreamTypeControl:
      // Streams are handled concurrently, so testing and marking must be one atomic step: the
      // first control stream goes on, a second one closes the connection.
      if (sawControl_.test_and_set()) {
        (void)CloseWithError(ErrCode::kStreamCreationError, "duplicate control stream");
        return;
      }
      handleControlStream(ctx, *r);
      return;
    // Push is accepted in neither role; only the error code differs.
    case kStreamTypePush:
      (void)CloseWithError(perspective_ == protocol::Perspective::kServer
                               ? ErrCode::kStreamCreationError
                               : ErrCode::kIDError,
                           "");
      return;
    case kStreamTypeQPACKEncoder:
      // With a table of capacity 0 nothing on it matters; it is left unread.
      if (sawQPACKEncoder_.test_and_set()) {
        (void)CloseWithError(ErrCode::kStreamCreationError, "duplicate QPACK encoder stream");
      }
      return;
    case kStreamTypeQPACKDecoder:
      if (sawQPACKDecoder_.test_and_set()) {
        (void)CloseWithError(ErrCode::kStreamCreationError, "duplicate QPACK decoder stream");
      }
      return;
    default:
      // An unknown type that nobody takes costs the peer that stream only, not the connection.
      if (hijacker && hijacker(*type, tracing_id, stream, std::nullopt)) return;
      stream->CancelRead(static_cast<wire::StreamErrorCode>(ErrCode::kStreamCreationError));
  }
}

// The first frame has to be SETTINGS. One that cannot be parsed closes with a frame error, a valid
// frame of another kind with missing settings.
void connection::handleControlStream(const base::Context& ctx, quicvarint::Reader& r) {
  frameParser parser(r, *this);
  auto f = parser.ParseNext();
  if (!f && ctx.IsDone()) return;
  if (!f) {
    (void)CloseWithError(ErrCode::kFrameError, "");
    return;
  }
  auto* sf = std::get_if<settingsFrame>(&*f);
  if (sf == nullptr) {
    (void)CloseWithError(ErrCode::kMissingSettings, "");
    return;
  }
  settings_ = http3::Settings{
      .EnableDatagrams = sf->Datagram,
      .EnableExtendedConnect = sf->ExtendedConnect,
      .Other = std::move(sf->Other),
  };
  // Must follow the assignment: once this fires, Settings() hands out settings_ to other threads.
  receivedSettings_.Fire();
  if (!sf->Datagram) return;
  if (enableDatagrams_ && !quic_->ConnectionState().SupportsDatagrams) {
    (void)CloseWithError(ErrCode::kSettingsError, "missing QUIC Datagram support");
    return;
  }
  startReceivingDatagrams();
}

void connection::startReceivingDatagrams() {
  // The flag lets one caller through. It stays set if the task cannot be started, so the
  // connection then goes on without receiving datagrams.
  if (receivingDatagrams_.test_and_set()) return;
  auto task = base::Task::Start(
      [this](const base::Context& ctx) {
        if (auto done = receiveDatagrams(ctx); !done) {
          debug("receiving datagrams failed error={}", done.error().Message());
        }
      },
      {.name = "h3-datagrams"});
  if (!task) {
    debug("receiving datagrams failed error={}", task.error().Message());
    return;
  }
  // The destructor takes datagramTask_ under the same lock.
  std::lock_guard lock(tasksMx_);
  datagramTask_ = *std::move(task);
}

base::Result<void> connection::receiveDatagrams(const base::Context& ctx) {
  for (;;) {
    auto datagram = quic_->ReceiveDatagram(ctx);
    if (!datagram) return std::unexpected(datagram.error());
    auto quarter = quicvarint::Parse(*datagram);
    if (!quarter) {
      (void)CloseWithError(ErrCode::kDatagramError, "");
      return std::unexpected(base::Errorf("could not read quarter stream id: {}", quarter.error()));
    }
    // Checked before the multiplication, so that four times the value is still a valid stream ID.
    if (quarter->first > kMaxQuarterStreamID) {
      (void)CloseWithError(ErrCode::kDatagramError, "");
      return std::unexpected(base::Error("invalid quarter stream id"));
    }
    // Undoes the division in sendDatagram: 2 becomes stream 8.
    const protocol::StreamID id{static_cast<int64_t>(quarter->first * 4)};
    // A shared copy, so the datagrammer survives a clearStream that comes in between and enqueue
    // runs without streamMx_.
    std::shared_ptr<datagrammer> target;
    {
      std::lock_guard lock(streamMx_);
      if (auto it = streams_.find(id); it != streams_.end()) target = it->second;
    }
    // A datagram for a stream that is gone or not yet registered, or one that enqueue turns down,
    // is counted and dropped. Only a malformed ID closes the connection.
    if (!target ||
        !target->enqueue(base::Bytes(datagram->begin() + quarter->second, datagram->end()))) {
      ++droppedDatagrams_;
    }
  }
}

}  // namespace quic::http3
