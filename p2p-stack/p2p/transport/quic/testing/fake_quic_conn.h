#pragma once

// A QUIC connection and streams in memory for tests of the transport's connection: the test
// pushes the peer's streams and datagrams, closes it as the peer would, and reads back what the
// connection was asked to do.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/endpoint.h"
#include "base/sync.h"
#include "quic/interface.h"

namespace p2p::quic::testing {

class FakeQUICStream final : public ::quic::Stream {
 public:
  explicit FakeQUICStream(::quic::protocol::StreamID id = {});

  void CancelWrite(::quic::wire::StreamErrorCode code) override;
  base::Result<void> Close() override;
  base::Context Context() const override { return base::Background(); }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;
  ::quic::protocol::StreamID StreamID() const override { return id_; }
  ::quic::IOResult Write(base::ByteSpan p) override;
  void CancelRead(::quic::wire::StreamErrorCode code) override;
  // Hands out the scripted results in order, then the end of the stream.
  ::quic::IOResult Read(std::span<uint8_t> p) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;

  // The next Read gives `data` (up to the buffer) together with `err`.
  void ScriptRead(base::Bytes data, std::optional<base::Error> err = std::nullopt);
  void FailWrites(base::Error err);

  struct Calls {
    std::vector<std::string> log;  // "CancelRead 0", "CancelWrite 7", "Close", "Write 5"
    std::optional<base::Time> read_deadline, write_deadline;
  };
  [[nodiscard]] Calls calls() const;

 private:
  struct Scripted {
    base::Bytes data;
    std::optional<base::Error> err;
  };
  const ::quic::protocol::StreamID id_;
  mutable base::Mutex mu_;
  std::deque<Scripted> reads_;
  std::optional<base::Error> writeErr_;
  Calls calls_;
};

class FakeQUICConnection final : public ::quic::Connection {
 public:
  FakeQUICConnection(const base::Endpoint& local, const base::Endpoint& remote);

  base::Result<std::shared_ptr<::quic::Stream>> AcceptStream(const base::Context& ctx) override;
  base::Result<std::shared_ptr<::quic::ReceiveStream>> AcceptUniStream(
      const base::Context& ctx) override;
  // The first call closes with `code`; every call is counted.
  base::Result<void> CloseWithError(::quic::qerr::ApplicationErrorCode code,
                                    std::string_view reason) override;
  ::quic::ConnectionState ConnectionState() override;
  base::Context Context() const override { return life_.first; }
  base::Endpoint LocalAddr() const override { return local_; }
  base::Result<std::shared_ptr<::quic::Stream>> OpenStream() override;
  // A new FakeQUICStream, or the error set by FailOpen.
  base::Result<std::shared_ptr<::quic::Stream>> OpenStreamSync(const base::Context& ctx) override;
  base::Result<std::shared_ptr<::quic::SendStream>> OpenUniStream() override;
  base::Result<std::shared_ptr<::quic::SendStream>> OpenUniStreamSync(
      const base::Context& ctx) override;
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override;
  base::Endpoint RemoteAddr() const override { return remote_; }
  // Records a copy, or fails with the error set by FailSends.
  base::Result<void> SendDatagram(base::ByteSpan payload) override;

  // The peer's side.
  void PushStream(std::shared_ptr<::quic::Stream> s);
  void PushDatagram(base::Bytes payload);
  void CloseByPeer(::quic::qerr::ApplicationErrorCode code);
  void FailOpen(base::Error err);
  void FailSends(base::Error err);
  // What the TLS state reports the peer presented in the handshake.
  void SetPeerCertificates(std::vector<base::Bytes> certs);

  [[nodiscard]] std::vector<base::Bytes> sentDatagrams() const;
  [[nodiscard]] std::shared_ptr<FakeQUICStream> lastOpened() const;
  // The code and reason of the close that took effect.
  [[nodiscard]] std::optional<std::pair<::quic::qerr::ApplicationErrorCode, std::string>> closed()
      const;
  [[nodiscard]] int closeCalls() const { return closeCalls_; }

 private:
  void closeWith(base::Error err, ::quic::qerr::ApplicationErrorCode code, std::string reason);
  // Waits for `chan` until `ctx` or the connection ends.
  template <typename T>
  base::Result<T> waitFor(base::Chan<T>& chan, const base::Context& ctx);

  const base::Endpoint local_, remote_;
  const std::pair<base::Context, base::CancelFunc> life_;
  base::Chan<std::shared_ptr<::quic::Stream>> streams_{64};
  base::Chan<base::Bytes> datagrams_{1024};
  std::atomic<int> closeCalls_ = 0;
  mutable base::Mutex mu_;
  std::optional<base::Error> closeErr_, openErr_, sendErr_;
  std::optional<std::pair<::quic::qerr::ApplicationErrorCode, std::string>> closed_;
  std::vector<base::Bytes> peerCertificates_;
  std::vector<base::Bytes> sent_;
  std::shared_ptr<FakeQUICStream> lastOpened_;
  uint64_t nextStream_ = 0;
};

}  // namespace p2p::quic::testing
