#pragma once

// socketManager: the QUIC sockets of one node, one QUIC Transport per UDP socket. Listening opens
// a socket per address; a dial leaves from a socket on which its association listens, else from
// any listening socket of the address family, else from a dial socket of that family, which is
// kept for later dials. Every socket goes through the QUIC layer's socket set-up (firewall mark,
// buffers, ECN, GSO).
// Threading: thread-safe; one lock over the socket table, never held while dialling or accepting.
// Ownership: owns its sockets and Transports until Close; make it with std::make_shared, as its
// listeners refer back to it.

#include <memory>
#include <mutex>
#include <vector>

#include "base/endpoint.h"
#include "base/sync.h"
#include "p2p-stack/p2p/transport/quicreuse/config.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"
#include "quic/config.h"
#include "quic/transport.h"

namespace p2p::quic {

class socketManager final : public quicreuse::ConnManager,
                            public std::enable_shared_from_this<socketManager> {
 public:
  // `config` is the base of every dial and listen.
  explicit socketManager(::quic::Config config = quicreuse::DefaultQUICConfig());
  ~socketManager() override;
  socketManager(const socketManager&) = delete;
  socketManager& operator=(const socketManager&) = delete;

  base::Result<std::shared_ptr<quicreuse::QUICListener>> ListenQUICAndAssociate(
      const void* association, const multiaddr::Multiaddr& addr,
      const ::quic::handshake::TLSConfig& tls, quicreuse::AllowWindowIncreaseFunc allow) override;
  base::Result<std::shared_ptr<::quic::Connection>> DialQUIC(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr,
      const ::quic::handshake::TLSConfig& tls, quicreuse::AllowWindowIncreaseFunc allow) override;
  // Closes every socket and with it every connection and listener.
  base::Result<void> Close();

  struct socketEntry;

 private:
  friend class socketListener;
  [[nodiscard]] base::Result<std::shared_ptr<socketEntry>> open(const base::Endpoint& local);
  [[nodiscard]] base::Result<std::shared_ptr<socketEntry>> socketForDial(
      const void* association, const base::Endpoint& remote);
  void closeListening(const std::shared_ptr<socketEntry>& entry);

  const ::quic::Config config_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<socketEntry>> listening_;
  std::vector<std::shared_ptr<socketEntry>> dialling_;
  bool closed_ = false;
};

}  // namespace p2p::quic
