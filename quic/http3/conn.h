#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "quic/http3/datagrammer.h"
#include "quic/http3/error_codes.h"
#include "quic/http3/frames.h"
#include "quic/http3/http_message.h"
#include "quic/http3/idle_timer.h"
#include "quic/http3/qpack.h"
#include "quic/http3/state_tracking_stream.h"
#include "quic/interface.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/transport.h"

namespace quic::http3 {

// The peer's SETTINGS as the users of HTTP/3 see them.
struct Settings {
  bool EnableDatagrams = false;          // SETTINGS_H3_DATAGRAM = 1
  bool EnableExtendedConnect = false;    // SETTINGS_ENABLE_CONNECT_PROTOCOL = 1
  std::map<uint64_t, uint64_t> Other{};  // every other setting
};

// The first integer on a unidirectional stream; other values belong to extensions.
using StreamType = uint64_t;
inline constexpr StreamType kStreamTypeControl = 0x00;
inline constexpr StreamType kStreamTypePush = 0x01;
inline constexpr StreamType kStreamTypeQPACKEncoder = 0x02;
inline constexpr StreamType kStreamTypeQPACKDecoder = 0x03;

// Offered a unidirectional stream of a type HTTP/3 does not handle (and, with type 0 and the
// error, one whose type could not be read); true when it took the stream over.
using uniStreamHijacker = std::function<bool(
    StreamType, ConnectionTracingID, std::shared_ptr<ReceiveStream>, std::optional<base::Error>)>;

// The largest quarter stream ID an HTTP datagram may carry.
inline constexpr uint64_t kMaxQuarterStreamID = (uint64_t{1} << 60) - 1;

class requestStream;
class requestWriter;

// What the HTTP/3 client and server share for one QUIC connection: the peer's settings, the
// peer's unidirectional streams, the request streams that carry HTTP datagrams and the idle
// timer. Thread-safe. Made by newConnection; the tasks it starts end and are joined by the time
// it is destroyed. Lock order: a stream's lock, then `streamMx_`, then a datagram queue's.
class connection final : public connectionCloser,
                         public streamClearer,
                         public std::enable_shared_from_this<connection> {
 public:
  ~connection() override;

  // Server side: the peer's next request stream, registered for datagrams.
  [[nodiscard]] base::Result<std::pair<std::shared_ptr<Stream>, std::shared_ptr<datagrammer>>>
  acceptStream(const base::Context& ctx);

  // Client side: a new request stream, waiting for stream credit until `ctx` ends, registered
  // for datagrams (the idle timer is left alone). `reqDone` fires once its response body is
  // done; response and trailer sections above `maxHeaderBytes` are refused before being read.
  [[nodiscard]] base::Result<std::shared_ptr<requestStream>> openRequestStream(
      const base::Context& ctx, std::shared_ptr<requestWriter> writer,
      std::function<void()> reqDone, bool disableCompression, uint64_t maxHeaderBytes);
  // A trailer section of `length` bytes from `r`; a longer one than `maxHeaderBytes` is refused
  // before anything of it is read.
  [[nodiscard]] base::Result<http3::Header> decodeTrailers(quicvarint::Source& r, uint64_t length,
                                                           uint64_t maxHeaderBytes);

  // Stops the idle timer, then closes the QUIC connection with `code` and `reason`.
  base::Result<void> CloseWithError(ErrCode code, std::string_view reason) override;

  // Takes the peer's unidirectional streams, each on a short task of its own, until accepting
  // fails or `ctx` ends; returns once those tasks have ended.
  void handleUnidirectionalStreams(const base::Context& ctx, uniStreamHijacker hijacker = nullptr);

  // One HTTP datagram for request stream `id`: the QUIC layer's error when it cannot be sent.
  [[nodiscard]] base::Result<void> sendDatagram(protocol::StreamID id, base::ByteSpan payload);

  // Fires once the peer's SETTINGS arrived; Settings() is nullptr before.
  [[nodiscard]] const base::Event& ReceivedSettings() const { return receivedSettings_; }
  [[nodiscard]] const http3::Settings* Settings() const;
  [[nodiscard]] const base::Context& Context() const { return ctx_; }
  [[nodiscard]] Decoder& decoder() { return decoder_; }

  void clearStream(protocol::StreamID id) override;

  // The QUIC connection's own operations.
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStream() { return quic_->OpenStream(); }
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::Context& ctx) {
    return quic_->OpenStreamSync(ctx);
  }
  [[nodiscard]] base::Result<std::shared_ptr<SendStream>> OpenUniStream() {
    return quic_->OpenUniStream();
  }
  [[nodiscard]] base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const base::Context& ctx) {
    return quic_->OpenUniStreamSync(ctx);
  }
  [[nodiscard]] base::Endpoint LocalAddr() const { return quic_->LocalAddr(); }
  [[nodiscard]] base::Endpoint RemoteAddr() const { return quic_->RemoteAddr(); }
  [[nodiscard]] quic::ConnectionState ConnectionState() { return quic_->ConnectionState(); }

  // Refusals a peer caused: datagrams dropped (unregistered stream, full queue) and
  // unidirectional streams refused for want of a task.
  [[nodiscard]] uint64_t droppedDatagrams() const { return droppedDatagrams_.load(); }
  [[nodiscard]] uint64_t refusedStreams() const { return refusedStreams_.load(); }

 private:
  friend std::shared_ptr<connection> newConnection(const base::Context&,
                                                   std::shared_ptr<Connection>, bool,
                                                   protocol::Perspective,
                                                   std::optional<utils::Logger>, base::Duration,
                                                   base::Clock&);
  connection(const base::Context& ctx, std::shared_ptr<Connection> quic, bool enableDatagrams,
             protocol::Perspective perspective, std::optional<utils::Logger> logger,
             base::Duration idleTimeout, base::Clock& clock);

  // A request stream's datagram queue, sending through this connection while it lives.
  [[nodiscard]] std::shared_ptr<datagrammer> newDatagrammer(protocol::StreamID id);
  void handleUnidirectionalStream(const base::Context& ctx,
                                  const std::shared_ptr<ReceiveStream>& stream,
                                  const uniStreamHijacker& hijacker);
  void handleControlStream(const base::Context& ctx, quicvarint::Reader& r);
  void startReceivingDatagrams();
  [[nodiscard]] base::Result<void> receiveDatagrams(const base::Context& ctx);
  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger_) logger_->Debugf(format, std::forward<Args>(args)...);
  }

  base::Context ctx_;
  std::shared_ptr<Connection> quic_;
  bool enableDatagrams_;
  protocol::Perspective perspective_;
  std::optional<utils::Logger> logger_;
  Decoder decoder_;

  std::atomic_flag sawControl_;
  std::atomic_flag sawQPACKEncoder_;
  std::atomic_flag sawQPACKDecoder_;
  std::optional<http3::Settings> settings_;  // written once, before receivedSettings_ fires
  base::Event receivedSettings_;

  base::Mutex streamMx_;
  std::map<protocol::StreamID, std::shared_ptr<datagrammer>> streams_;
  std::unique_ptr<idleTimer> idleTimer_;  // null without an idle timeout
  bool closing_ = false;                  // CloseWithError was called

  std::atomic_flag receivingDatagrams_;
  base::Mutex tasksMx_;
  std::unique_ptr<base::Task> datagramTask_;

  std::atomic<uint64_t> droppedDatagrams_{0};
  std::atomic<uint64_t> refusedStreams_{0};
};

// `ctx`: the client gives the QUIC connection's context, the server one derived from it. An
// idle timeout of 0 means none; the debug lines are written only when a logger is given.
[[nodiscard]] std::shared_ptr<connection> newConnection(
    const base::Context& ctx, std::shared_ptr<Connection> quic, bool enableDatagrams,
    protocol::Perspective perspective, std::optional<utils::Logger> logger = std::nullopt,
    base::Duration idleTimeout = base::Duration(0), base::Clock& clock = base::RealClock());

}  // namespace quic::http3
