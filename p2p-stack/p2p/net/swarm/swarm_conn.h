#pragma once

// Conn: one secured, multiplexed transport connection registered in a swarm. It accepts the
// peer's inbound streams and hands them to the swarm's stream handler, opens outbound streams,
// passes datagrams straight to the transport connection and closes once.
// Threading: every member is thread-safe; the datagram operations take no lock.
// Ownership: shared by the swarm's table and whoever holds it; the swarm outlives it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/transport.h"

namespace p2p::swarm {

class Swarm;
class Stream;

class Conn final : public network::DatagramCapableConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(uint64_t id, std::shared_ptr<network::CapableConn> conn, Swarm& swarm,
       network::ConnStats stat);

  // Close once with code 0; every call returns that close's result.
  base::Result<void> Close() override;
  base::Result<void> CloseWithError(network::ConnErrorCode code) override;
  network::ConnectionState ConnState() const override { return conn_->ConnState(); }
  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override;
  // "<first 10 characters of the remote peer ID>-<number>"
  std::string ID() const override;
  bool IsClosed() const override { return conn_->IsClosed(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return conn_->LocalMultiaddr(); }
  peer::ID LocalPeer() const override { return conn_->LocalPeer(); }
  int MaxDatagramSize() const override;
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx) override;
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override;
  multiaddr::Multiaddr RemoteMultiaddr() const override { return conn_->RemoteMultiaddr(); }
  peer::ID RemotePeer() const override { return conn_->RemotePeer(); }
  crypto::PubKeyPtr RemotePublicKey() const override { return conn_->RemotePublicKey(); }
  std::shared_ptr<network::ConnScope> Scope() const override { return conn_->Scope(); }
  base::Result<void> SendDatagram(base::ByteSpan payload) override;
  base::Result<void> SetDatagramReadDeadline(std::optional<base::Time> t) override;
  network::ConnStats Stat() const override;

  // "<swarm.Conn[<transport type>] <local addr> (<local peer>) <-> <remote addr> (<remote peer>)>"
  [[nodiscard]] std::string String() const;
  [[nodiscard]] uint64_t id() const { return id_; }
  [[nodiscard]] network::CapableConn& transportConn() const { return *conn_; }

 private:
  friend class Swarm;
  friend class Stream;

  // Starts the stream-accept task; its refs_ count was taken by addConn.
  void start();
  void acceptStreams();
  void handOff(std::shared_ptr<network::MuxedStream> ms,
               std::shared_ptr<network::StreamManagementScope> scope);
  base::Result<std::shared_ptr<Stream>> addStream(
      std::shared_ptr<network::MuxedStream> ms, network::Direction dir,
      std::shared_ptr<network::StreamManagementScope> scope);
  void removeStream(Stream& s);
  base::Result<void> closeOnce(network::ConnErrorCode code);
  void doClose(network::ConnErrorCode code);
  [[nodiscard]] network::DatagramConn* datagramConn() const;

  const uint64_t id_;
  const std::shared_ptr<network::CapableConn> conn_;
  Swarm& swarm_;
  base::Once<> closeOnce_;
  std::optional<base::Error> err_;
  base::Mutex notifyLk_;
  struct StreamSet {
    mutable base::Mutex mu;
    std::optional<std::unordered_set<std::shared_ptr<Stream>>> m;
  } streams_;
  network::ConnStats stat_;
};

}  // namespace p2p::swarm
