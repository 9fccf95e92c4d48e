#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "quic/config.h"
#include "quic/http3/forwarding_stream.h"
#include "quic/interface.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic::http3::testing {

// Real time only bounds the waits, so that a broken connection fails instead of hanging.
inline constexpr base::Duration kWatchdog = std::chrono::seconds(30);
[[nodiscard]] base::Context WatchdogContext();

// A stream that keeps a copy of what was written on it.
class recordingStream final : public forwardingStream {
 public:
  using forwardingStream::forwardingStream;
  IOResult Write(base::ByteSpan p) override {
    IOResult put = forwardingStream::Write(p);
    std::lock_guard lock(mu_);
    written_.insert(written_.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(put.n));
    return put;
  }
  [[nodiscard]] base::Bytes written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  base::Bytes written_;
};

// A send stream whose writes fail with `err`; the rest passes on.
class failingSendStream final : public SendStream {
 public:
  failingSendStream(std::shared_ptr<SendStream> s, base::Error err)
      : s_(std::move(s)), err_(std::move(err)) {}
  void CancelWrite(wire::StreamErrorCode code) override { s_->CancelWrite(code); }
  base::Result<void> Close() override { return s_->Close(); }
  base::Context Context() const override { return s_->Context(); }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return s_->SetWriteDeadline(t);
  }
  protocol::StreamID StreamID() const override { return s_->StreamID(); }
  IOResult Write(base::ByteSpan) override { return IOResult{.n = 0, .err = err_}; }

 private:
  std::shared_ptr<SendStream> s_;
  base::Error err_;
};

// A QUIC connection that records the application closes asked of it, counts the peer's streams
// it handed out and keeps what was written on the streams it opened; everything passes on.
class recordingConn final : public Connection {
 public:
  explicit recordingConn(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  [[nodiscard]] std::vector<std::pair<uint64_t, std::string>> closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  [[nodiscard]] int acceptedUniStreams() const { return acceptedUniStreams_.load(); }
  [[nodiscard]] int acceptedStreams() const { return acceptedStreams_.load(); }

  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx) override {
    auto s = conn_->AcceptStream(ctx);
    if (s) ++acceptedStreams_;
    return s;
  }
  base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const base::Context& ctx) override {
    auto s = conn_->AcceptUniStream(ctx);
    if (s) ++acceptedUniStreams_;
    return s;
  }
  base::Result<void> CloseWithError(qerr::ApplicationErrorCode code,
                                    std::string_view reason) override {
    {
      std::lock_guard lock(mu_);
      closes_.emplace_back(code, std::string(reason));
    }
    return conn_->CloseWithError(code, reason);
  }
  quic::ConnectionState ConnectionState() override { return conn_->ConnectionState(); }
  base::Context Context() const override { return conn_->Context(); }
  base::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  base::Result<std::shared_ptr<Stream>> OpenStream() override { return conn_->OpenStream(); }
  base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::Context& ctx) override {
    auto s = conn_->OpenStreamSync(ctx);
    if (!s) return s;
    auto recorded = std::make_shared<recordingStream>(*std::move(s));
    std::lock_guard lock(mu_);
    opened_.push_back(recorded);
    return recorded;
  }
  // The bidirectional streams opened through OpenStreamSync, in order.
  [[nodiscard]] std::vector<std::shared_ptr<recordingStream>> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  base::Result<std::shared_ptr<SendStream>> OpenUniStream() override {
    std::optional<base::Error> fail;
    bool atOpen = false;
    {
      std::lock_guard lock(mu_);
      fail = uniFailure_;
      atOpen = uniFailsAtOpen_;
    }
    if (fail && atOpen) return std::unexpected(*fail);
    auto s = conn_->OpenUniStream();
    if (!s || !fail) return s;
    return std::make_shared<failingSendStream>(*std::move(s), *fail);
  }
  // From now on OpenUniStream fails with `err`, or (`atOpen` false) the first write on each
  // stream it opens does.
  void failUniStreams(base::Error err, bool atOpen) {
    std::lock_guard lock(mu_);
    uniFailure_ = std::move(err);
    uniFailsAtOpen_ = atOpen;
  }
  base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const base::Context& ctx) override {
    return conn_->OpenUniStreamSync(ctx);
  }
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override {
    return conn_->ReceiveDatagram(ctx);
  }
  base::Endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Result<void> SendDatagram(base::ByteSpan payload) override {
    return conn_->SendDatagram(payload);
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::atomic<int> acceptedUniStreams_{0};
  std::atomic<int> acceptedStreams_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<uint64_t, std::string>> closes_;
  std::optional<base::Error> uniFailure_;
  bool uniFailsAtOpen_ = false;
  std::vector<std::shared_ptr<recordingStream>> opened_;
};

// A client and a server QUIC connection between two Transports on 127.0.0.1, the server's
// wrapped in a recordingConn. Fails the calling test when they cannot be made.
class QUICPair {
 public:
  explicit QUICPair(const Config& conf = Config{.EnableDatagrams = true});
  ~QUICPair();

  std::shared_ptr<Connection> client;
  std::shared_ptr<recordingConn> server;

 private:
  Config conf_;
  handshake::testing::TLSTestConfigs tls_ = handshake::testing::MakeTLSTestConfigs();
  Transport serverTransport_;
  Transport clientTransport_;
  std::shared_ptr<Listener> listener_;
};

// The application close the connection ended with, as (code, reason); waits for the end.
[[nodiscard]] std::optional<std::pair<uint64_t, std::string>> awaitApplicationClose(
    Connection& conn);

// Opens a unidirectional stream and writes `data` on it; nullptr (and a test failure) when
// that fails.
std::shared_ptr<SendStream> openUniWith(Connection& conn, base::ByteSpan data);

}  // namespace quic::http3::testing
