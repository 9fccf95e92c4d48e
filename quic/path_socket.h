#pragma once

// A connection's own socket for its peer's datagrams. It shares the Transport socket's address
// and port (SO_REUSEPORT) and is connected to the peer, so the kernel hands it the datagrams of
// that address pair: the connection's run loop reads them itself, instead of waiting for the
// Transport's receive task to read and hand them over, which costs a thread wake per read. What
// it reads is routed as the Transport's own reads are, since other connections may share the
// address pair and non-QUIC datagrams (hole punching) arrive there too. Sending stays on the
// Transport's socket; should the path socket go, its peer's datagrams reach the Transport's
// socket again.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/endpoint.h"
#include "base/result.h"
#include "quic/packet_batch.h"
#include "quic/received_packet.h"
#include "quic/sys_conn.h"

namespace quic {

class pathSocket;
class UdpSocket;

// Routes one datagram as the Transport's receive task does; a connection's datagrams gather in
// `batch`, which the caller flushes.
using packetRoute = std::function<void(receivedPacket, packetBatch&)>;

// The Transport's side: its socket, the route of what path sockets read, and the peers that have
// one (one each: the kernel would hand a second one's datagrams to either). Thread-safe.
class pathSockets : public std::enable_shared_from_this<pathSockets> {
 public:
  // Each path socket holds two descriptors (its own and its run loop's wake): beyond this many
  // connections, the rest read through the Transport's socket.
  static constexpr size_t kMaxSockets = 256;

  // `transport_fd` is the Transport's socket, bound to `local`; it outlives every path socket.
  pathSockets(int transport_fd, const base::Endpoint& local, packetRoute route,
              size_t max_sockets = kMaxSockets);

  // A socket for the datagrams of `remote` that arrive at `info`'s address (the Transport
  // socket's own, when it is bound to one); null when the peer has one already, no local
  // address is known, or the kernel refuses one.
  [[nodiscard]] std::unique_ptr<pathSocket> Open(const base::Endpoint& remote,
                                                 const PacketInfo& info);
  // Opens refused because the limit was reached.
  [[nodiscard]] size_t RefusedAtLimit();

 private:
  friend class pathSocket;
  void release(const base::Endpoint& remote);
  // Lets sockets share the Transport socket's port, once; false when the kernel refuses.
  bool sharePort();

  const int transportFd_;
  const base::Endpoint local_;
  const packetRoute route_;
  const size_t maxSockets_;
  std::mutex mu_;
  std::unordered_set<base::Endpoint> claimed_;
  size_t refusedAtLimit_ = 0;
  bool shared_ = false;
  bool sharingRefused_ = false;
};

// Belongs to one connection's run loop.
class pathSocket {
 public:
  // Reads of at most kMaxBatchPackets each that the destructor routes before the socket closes.
  static constexpr int kDrainReads = 16;

  // `conn` reads `socket`.
  pathSocket(std::shared_ptr<pathSockets> owner, const base::Endpoint& remote,
             std::shared_ptr<UdpSocket> socket, std::unique_ptr<rawConn> conn);
  ~pathSocket();
  pathSocket(const pathSocket&) = delete;
  pathSocket& operator=(const pathSocket&) = delete;

  [[nodiscard]] int Fd() const;
  // Routes the datagrams waiting on the socket, at most kMaxBatchPackets, without blocking, and
  // returns how many. What ICMP said of the path (refused, unreachable, too big) is no failure;
  // any other error is returned, and the socket is of no use after it.
  [[nodiscard]] base::Result<size_t> ReadAndRoute();

 private:
  std::shared_ptr<pathSockets> owner_;
  base::Endpoint remote_;
  std::shared_ptr<UdpSocket> socket_;
  std::unique_ptr<rawConn> conn_;
  packetBatch batch_;
};

}  // namespace quic
