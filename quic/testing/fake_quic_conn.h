#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/event.h"
#include "base/sync.h"
#include "quic/config.h"
#include "quic/quic_conn.h"

namespace quic::testing {

// A connection that only records what the Transport and the server do to it. Its run loop blocks
// until the connection is destroyed, closed or ended by the test, applies Config updates on its
// own task and returns the close cause. The application operations fail.
class FakeQuicConn final : public quicConn {
 public:
  struct Packet {
    base::Bytes data;
    base::Endpoint remote{};
  };

  // `cancel` (server connections) ends `ctx` with the close cause, as a real connection does.
  FakeQuicConn(base::Context ctx, std::optional<base::CancelFunc> cancel, const Config* config);

  // What happened to it; thread-safe snapshots.
  [[nodiscard]] std::vector<Packet> Packets() const;
  [[nodiscard]] std::vector<base::Error> Destroyed() const;
  [[nodiscard]] std::vector<qerr::TransportErrorCode> ClosedWith() const;
  [[nodiscard]] bool RunStarted() const { return run_started_.IsFired(); }
  // Waits (real time, a watchdog) until `n` packets arrived.
  [[nodiscard]] bool WaitForPackets(size_t n) const;
  // The Config as its run loop sees it now.
  [[nodiscard]] Config CurrentConfig() const;
  // Waits (real time, a watchdog) until the run loop's Config satisfies `pred`.
  [[nodiscard]] bool WaitForConfig(const std::function<bool(const Config&)>& pred) const;

  void CompleteHandshake() { handshake_complete_.Fire(); }
  void MakeEarlyReady() { early_ready_.Fire(); }
  // Makes run return `err`, as if the connection ended by itself.
  void End(base::Error err);
  // Called once when the connection ends; set before it is handed out.
  void OnFinish(std::function<void()> fn) { on_finish_ = std::move(fn); }

  // quicConn.
  const base::Event& earlyConnReady() const override { return early_ready_; }
  base::Error run() override;
  bool updateConfig(std::function<void(Config&)> update) override;
  const base::Event& HandshakeComplete() const override { return handshake_complete_; }
  base::Result<std::shared_ptr<Connection>> NextConnection(const base::Context& ctx) override;
  // packetHandler.
  void closeWithTransportError(qerr::TransportErrorCode code) override;
  void destroy(base::Error err) override;
  void handlePacket(receivedPacket p) override;
  // Connection.
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx) override;
  base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const base::Context& ctx) override;
  base::Result<void> CloseWithError(qerr::ApplicationErrorCode code,
                                    std::string_view reason) override;
  quic::ConnectionState ConnectionState() override { return {}; }
  base::Context Context() const override { return ctx_; }
  base::Endpoint LocalAddr() const override { return {}; }
  base::Result<std::shared_ptr<Stream>> OpenStream() override;
  base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::Context& ctx) override;
  base::Result<std::shared_ptr<SendStream>> OpenUniStream() override;
  base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const base::Context& ctx) override;
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override;
  base::Endpoint RemoteAddr() const override { return {}; }
  base::Result<void> SendDatagram(base::ByteSpan payload) override;

 private:
  void Finish(base::Error err);

  base::Context ctx_;
  std::optional<base::CancelFunc> cancel_;
  std::function<void()> on_finish_;
  base::Event handshake_complete_;
  base::Event early_ready_;
  base::Event run_started_;
  base::Event finished_;
  base::Chan<std::function<void(Config&)>> updates_{16};
  mutable base::Mutex mu_;
  mutable std::condition_variable changed_;
  Config config_;             // written by the run loop only, under mu_
  uint64_t seen_window_ = 0;  // run loop only
  std::optional<base::Error> cause_;
  std::vector<Packet> packets_;
  std::vector<base::Error> destroyed_;
  std::vector<qerr::TransportErrorCode> closed_with_;
};

// Puts fake constructors into newConnection / newClientConnection for one test and gives them
// back on destruction. Every connection built is kept in order.
class FakeConnFactory {
 public:
  FakeConnFactory();
  ~FakeConnFactory();
  FakeConnFactory(const FakeConnFactory&) = delete;
  FakeConnFactory& operator=(const FakeConnFactory&) = delete;

  [[nodiscard]] std::vector<std::shared_ptr<FakeQuicConn>> Server() const;
  [[nodiscard]] std::vector<std::shared_ptr<FakeQuicConn>> Client() const;
  [[nodiscard]] std::vector<serverConnArgs> ServerArgs() const;
  [[nodiscard]] std::vector<clientConnArgs> ClientArgs() const;
  // Waits (real time, a watchdog) until `n` server / client connections were built.
  [[nodiscard]] bool WaitForServer(size_t n) const;
  [[nodiscard]] bool WaitForClient(size_t n) const;
  // Waits (real time, a watchdog) until `n` connections have ended.
  [[nodiscard]] bool WaitForEnded(size_t n) const;
  // Called with every client connection right after it was built, before the dial waits.
  std::function<void(FakeQuicConn&, const clientConnArgs&)> OnClient;
  std::function<void(FakeQuicConn&, const serverConnArgs&)> OnServer;

 private:
  void CountEnded();

  newConnectionFunc saved_server_;
  newClientConnectionFunc saved_client_;
  mutable base::Mutex mu_;
  mutable std::condition_variable built_;
  std::vector<std::shared_ptr<FakeQuicConn>> server_;
  std::vector<std::shared_ptr<FakeQuicConn>> client_;
  std::vector<serverConnArgs> server_args_;
  std::vector<clientConnArgs> client_args_;
  size_t ended_ = 0;
};

}  // namespace quic::testing
