#pragma once

// Accepting: one shared listener per UDP socket address over the socket manager's protocol
// listener, and one virtual listener per QUIC version on it. The accept-loop runner lets one
// thread at a time pull from the shared listener and routes connections of another version to
// that version's queue.
// Threading: Accept of several virtual listeners may run at once; Close from any thread.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/sync.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/socket_layer.h"
#include "quic/version.h"

namespace p2p::quic {

class transport;

struct acceptVal {
  std::shared_ptr<network::CapableConn> conn;
  std::optional<base::Error> err;
};

using acceptQueue = base::Chan<acceptVal>;

// A full queue of another version drops its connections.
inline constexpr size_t kAcceptQueueCapacity = 4;

class listener {
 public:
  listener(std::shared_ptr<quicreuse::QUICListener> reuse_listener,
           std::shared_ptr<quic::transport> t);

  // The next connection ready for the swarm: wrapped, tabled, past the gater, and not taken by a
  // hole punch.
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> Accept();
  [[nodiscard]] network::NetAddr Addr() const;
  [[nodiscard]] const std::map<::quic::protocol::Version, multiaddr::Multiaddr>& localMultiaddrs()
      const {
    return localMultiaddrs_;
  }
  base::Result<void> Close() { return reuseListener_->Close(); }

 private:
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> wrapConn(
      const std::shared_ptr<::quic::Connection>& qconn);
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> wrapConnWithScope(
      const std::shared_ptr<::quic::Connection>& qconn,
      const std::shared_ptr<network::ConnManagementScope>& scope,
      const multiaddr::Multiaddr& remote_multiaddr);

  const std::shared_ptr<quicreuse::QUICListener> reuseListener_;
  const std::shared_ptr<quic::transport> transport_;
  std::map<::quic::protocol::Version, multiaddr::Multiaddr> localMultiaddrs_;
};

class acceptLoopRunner {
 public:
  // A new queue for `v`'s virtual listener.
  [[nodiscard]] std::shared_ptr<acceptQueue> AcceptForVersion(::quic::protocol::Version v);
  // Gives `v`'s listener the "listener closed" value and forgets its queue.
  void RemoveVersion(::quic::protocol::Version v);
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> Accept(
      listener& l, ::quic::protocol::Version v, acceptQueue& own);

 private:
  // Empty result with no error: a connection went elsewhere; try again.
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> innerAccept(
      listener& l, ::quic::protocol::Version v, acceptQueue& own);
  void sendErrAndClose(const base::Error& err);

  base::Chan<bool> acceptSem_{1};
  base::Mutex muxerMu_;
  std::map<::quic::protocol::Version, std::shared_ptr<acceptQueue>> muxer_;
  bool muxerClosed_ = false;
};

class virtualListener final : public network::Listener {
 public:
  virtualListener(std::shared_ptr<quic::listener> l, std::string udp_addr,
                  ::quic::protocol::Version version, std::shared_ptr<quic::transport> t,
                  std::shared_ptr<acceptLoopRunner> runner);

  // Closes when Close was not called: a dropped listener leaves nothing listening.
  ~virtualListener() override;

  base::Result<std::shared_ptr<network::CapableConn>> Accept() override;
  network::NetAddr Addr() const override { return listener_->Addr(); }
  // A second call fails: it would drop the queue of a later listener of the same version.
  base::Result<void> Close() override;
  multiaddr::Multiaddr Multiaddr() const override;

  [[nodiscard]] const std::shared_ptr<quic::listener>& sharedListener() const { return listener_; }
  [[nodiscard]] const std::shared_ptr<acceptLoopRunner>& runner() const { return acceptRunner_; }
  [[nodiscard]] const std::string& udpAddr() const { return udpAddr_; }
  [[nodiscard]] ::quic::protocol::Version version() const { return version_; }

 private:
  const std::shared_ptr<quic::listener> listener_;
  const std::string udpAddr_;
  const ::quic::protocol::Version version_;
  const std::shared_ptr<quic::transport> t_;
  const std::shared_ptr<acceptLoopRunner> acceptRunner_;
  const std::shared_ptr<acceptQueue> acceptChan_;
  std::atomic<bool> closed_ = false;
};

}  // namespace p2p::quic
