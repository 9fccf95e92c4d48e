#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "quic/http3/conn.h"
#include "quic/http3/http_message.h"
#include "quic/http3/request_stream.h"
#include "quic/http3/request_writer.h"
#include "quic/interface.h"
#include "quic/internal/utils/log.h"

namespace quic::http3 {

// Offered a server-initiated bidirectional stream whose first frame type HTTP/3 does not define
// (and, with type 0 and the error, one whose first frame type could not be read); true when it
// took the stream over.
using streamHijacker = std::function<base::Result<bool>(
    FrameType, ConnectionTracingID, std::shared_ptr<Stream>, std::optional<base::Error>)>;

// These methods send a GET or HEAD at once, so that it can travel as 0-RTT data.
inline constexpr std::string_view kMethodGet0RTT = "GET_0RTT";
inline constexpr std::string_view kMethodHead0RTT = "HEAD_0RTT";

// At most this many informational responses are taken per request.
inline constexpr int kMax1xxResponses = 5;
inline constexpr uint64_t kDefaultMaxResponseHeaderBytes = 10 * 1024 * 1024;
inline constexpr size_t kBodyCopyBufferSize = 8192;

// The client side of HTTP/3 over a QUIC connection the caller holds: it announces our SETTINGS,
// takes the server's unidirectional streams, hands server-initiated bidirectional streams to a
// hijacker and runs request exchanges. Thread-safe. Its tasks end and are joined by the time it
// is destroyed; a response body handed out keeps what it reads from alive.
class ClientConn {
 public:
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // A request stream for the caller to drive itself.
  [[nodiscard]] base::Result<std::shared_ptr<requestStream>> OpenRequestStream(
      const base::Context& ctx);
  // One whole exchange: the response with its body still to be read. A failure after the
  // request's context ended is that context's error.
  [[nodiscard]] base::Result<std::shared_ptr<Response>> RoundTrip(const Request& req);

  [[nodiscard]] const base::Event& ReceivedSettings() const { return conn_->ReceivedSettings(); }
  [[nodiscard]] const http3::Settings* Settings() const { return conn_->Settings(); }
  base::Result<void> CloseWithError(ErrCode code, std::string_view reason) {
    return conn_->CloseWithError(code, reason);
  }
  [[nodiscard]] const base::Context& Context() const { return conn_->Context(); }
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStream() { return conn_->OpenStream(); }
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::Context& ctx) {
    return conn_->OpenStreamSync(ctx);
  }
  [[nodiscard]] base::Result<std::shared_ptr<SendStream>> OpenUniStream() {
    return conn_->OpenUniStream();
  }
  [[nodiscard]] base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const base::Context& ctx) {
    return conn_->OpenUniStreamSync(ctx);
  }
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx) {
    return quic_->AcceptStream(ctx);
  }
  [[nodiscard]] base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const base::Context& ctx) {
    return quic_->AcceptUniStream(ctx);
  }
  [[nodiscard]] base::Result<void> SendDatagram(base::ByteSpan payload) {
    return quic_->SendDatagram(payload);
  }
  [[nodiscard]] base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) {
    return quic_->ReceiveDatagram(ctx);
  }
  [[nodiscard]] base::Endpoint LocalAddr() const { return conn_->LocalAddr(); }
  [[nodiscard]] base::Endpoint RemoteAddr() const { return conn_->RemoteAddr(); }
  [[nodiscard]] quic::ConnectionState ConnectionState() { return conn_->ConnectionState(); }

  // Server-initiated streams refused for want of a task, and requests for want of one.
  [[nodiscard]] uint64_t refusedStreams() const { return refusedStreams_.load(); }
  [[nodiscard]] uint64_t refusedRequests() const { return refusedRequests_.load(); }

 private:
  friend std::shared_ptr<ClientConn> newClientConn(std::shared_ptr<Connection>, bool,
                                                   std::map<uint64_t, uint64_t>, streamHijacker,
                                                   uniStreamHijacker, int64_t, bool,
                                                   std::optional<utils::Logger>);
  ClientConn(std::shared_ptr<Connection> quic, bool enableDatagrams,
             std::map<uint64_t, uint64_t> additionalSettings, streamHijacker hijacker,
             int64_t maxResponseHeaderBytes, bool disableCompression,
             std::optional<utils::Logger> logger);

  void start(uniStreamHijacker uniHijacker);
  void setupControlStream();
  void handleBidirectionalStreams(const base::Context& ctx);
  void handleBidirectionalStream(const base::Context& ctx, const std::shared_ptr<Stream>& str);

  [[nodiscard]] base::Result<std::shared_ptr<Response>> roundTrip(const Request& req);
  [[nodiscard]] base::Result<std::shared_ptr<Response>> doRequest(
      const Request& req, const std::shared_ptr<requestStream>& str);
  // A request's own task, kept until it ended; false when there is no thread for it.
  [[nodiscard]] bool startRequestTask(std::function<void(const base::Context&)> fn,
                                      const char* name);
  void sendBody(const Request& req, const std::shared_ptr<requestStream>& str);

  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger_) logger_->Debugf(format, std::forward<Args>(args)...);
  }

  std::shared_ptr<Connection> quic_;
  bool enableDatagrams_;
  std::map<uint64_t, uint64_t> additionalSettings_;
  streamHijacker hijacker_;
  uint64_t maxResponseHeaderBytes_;
  bool disableCompression_;
  std::optional<utils::Logger> logger_;
  std::shared_ptr<requestWriter> requestWriter_ = std::make_shared<requestWriter>();
  std::shared_ptr<connection> conn_;
  std::shared_ptr<SendStream> controlStream_;  // written by the setup task only

  std::atomic<uint64_t> refusedStreams_{0};
  std::atomic<uint64_t> refusedRequests_{0};

  base::Mutex requestTasksMx_;
  std::vector<std::unique_ptr<base::Task>> requestTasks_;  // watchers and body senders
  std::unique_ptr<base::Task> controlTask_;
  std::unique_ptr<base::Task> bidiTask_;
  std::unique_ptr<base::Task> uniTask_;
};

// Starts the connection's tasks and returns at once: the server's SETTINGS arrive later
// (ReceivedSettings). A `maxResponseHeaderBytes` of 0 or below means 10 MiB. The debug lines
// are written only when a logger is given.
[[nodiscard]] std::shared_ptr<ClientConn> newClientConn(
    std::shared_ptr<Connection> quic, bool enableDatagrams,
    std::map<uint64_t, uint64_t> additionalSettings = {}, streamHijacker hijacker = nullptr,
    uniStreamHijacker uniHijacker = nullptr, int64_t maxResponseHeaderBytes = 0,
    bool disableCompression = false, std::optional<utils::Logger> logger = std::nullopt);

}  // namespace quic::http3
