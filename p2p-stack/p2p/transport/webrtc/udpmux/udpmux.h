#pragma once

// The one UDP socket of the WebRTC-direct listener, shared by every incoming connection. Each
// connection is a packet connection of its own, told apart by the ICE username fragment of the
// remote party's first binding request and by address family; once it has heard from an
// address, everything from that address is its own. A new remote party is announced as a
// Candidate for the listener to accept.
// Threading: thread-safe. One read task per mux; it never waits on a queue (full queues drop).
// Ownership: owns the socket from NewUDPMux on; make it with NewUDPMux, Start it, Close it (the
// destructor closes it too).

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/transport/webrtc/ice/stun.h"
#include "p2p-stack/p2p/transport/webrtc/ice/udp_mux.h"
#include "quic/sys_conn.h"

namespace p2p::webrtc::udpmux {

class muxedConnection;

// Room for waiting candidates, and for each connection's unread datagrams.
inline constexpr size_t kCandidateQueueSize = 32;
inline constexpr size_t kConnQueueSize = 128;
// Every read takes a buffer this large: no datagram of the path is longer.
inline constexpr size_t kReceiveBufferSize = 1500;
// Addresses one connection takes binding requests from: a dialler uses one or two, and the
// table must not grow with whatever sources a sender makes up.
inline constexpr size_t kMaxPeerAddrs = 16;

// The component logger "webrtc-udpmux".
[[nodiscard]] const log::Logger& muxLog();

// The I/O layer's "io: read/write on closed pipe", an identity sentinel.
[[nodiscard]] const base::Error& ErrClosedPipe();

struct ufragConnKey {
  std::string ufrag;
  bool isIPv6 = false;
  friend auto operator<=>(const ufragConnKey&, const ufragConnKey&) = default;
};

// Not IPv4: an IPv4-mapped IPv6 address counts as IPv4.
[[nodiscard]] bool isIPv6(const base::Endpoint& addr);
// "192.0.2.1:5000", "[2001:db8::1]:5000", "[fe80::1%eth0]:5000": an IPv6 address keeps its zone.
[[nodiscard]] std::string addrKey(const base::Endpoint& addr);
// The sender's fragment: what follows the first ':' of the first USERNAME.
[[nodiscard]] base::Result<std::string> ufragFromSTUNMessage(const ice::Message& m);

// A remote party that sent its first binding request.
struct Candidate {
  std::string Ufrag;
  base::Endpoint Addr;
};

// The sizes of the three tables, for tests and diagnostics.
struct TableSizes {
  size_t ufrags = 0;     // connections, one per fragment and family
  size_t addrs = 0;      // addresses routed to a connection
  size_t addrLists = 0;  // fragments and families with recorded addresses
  friend bool operator==(const TableSizes&, const TableSizes&) = default;
};

// Drops and refusals, for tests and diagnostics.
struct MuxCounters {
  uint64_t dropped_datagrams = 0;  // from an unknown address and no binding request with a fragment
  uint64_t refused_datagrams = 0;  // its connection's queue was full or it had ended
  uint64_t refused_candidates = 0;  // the candidate queue was full
  uint64_t refused_addrs = 0;       // its connection had kMaxPeerAddrs addresses already
};

class UDPMux final : public ice::UDPMux, public std::enable_shared_from_this<UDPMux> {
 public:
  ~UDPMux() override;
  UDPMux(const UDPMux&) = delete;
  UDPMux& operator=(const UDPMux&) = delete;

  // Starts the read task.
  [[nodiscard]] base::Result<void> Start();
  // The next candidate; the error of `ctx` once it ends, or of the mux's context once the mux
  // is closed.
  [[nodiscard]] base::Result<Candidate> Accept(const base::Context& ctx);

  // Ends the read task and closes the socket; every connection's context ends. Idempotent;
  // always succeeds.
  base::Result<void> Close() override;
  // A connection made here is not announced as a candidate.
  [[nodiscard]] base::Result<std::shared_ptr<::quic::PacketConn>> GetConn(
      std::string_view ufrag, const base::Endpoint& addr) override;
  // The socket's local address.
  [[nodiscard]] std::vector<base::Endpoint> GetListenAddresses() const override;
  // The IPv6 connection of `ufrag`, then the IPv4 one, with all their addresses. "" does nothing.
  void RemoveConnByUfrag(std::string_view ufrag) override;

  [[nodiscard]] TableSizes Tables() const;
  [[nodiscard]] MuxCounters Counters() const;

 private:
  friend base::Result<std::shared_ptr<UDPMux>> NewUDPMux(std::shared_ptr<::quic::PacketConn>,
                                                         base::BufferPool&);
  UDPMux(std::shared_ptr<::quic::PacketConn> socket, base::BufferPool& pool);

  void readLoop(const base::Context& task_ctx);
  // False when the datagram was dropped; its buffer is back in the pool then.
  bool processPacket(base::Buffer buf, const base::Endpoint& addr);
  bool push(muxedConnection& conn, base::Buffer buf, const base::Endpoint& addr);
  // Joins the connection of the key, or makes it; true when made. Joining a connection that has
  // `max_addrs` addresses recorded is refused: no connection then.
  std::pair<bool, std::shared_ptr<muxedConnection>> getOrCreateConn(
      std::string_view ufrag, bool isIPv6, const base::Endpoint& addr,
      size_t max_addrs = std::numeric_limits<size_t>::max());

  const std::shared_ptr<::quic::PacketConn> socket_;
  base::Chan<Candidate> queue_{kCandidateQueueSize};
  mutable base::Mutex mx_;  // guards the three tables
  std::map<ufragConnKey, std::shared_ptr<muxedConnection>> ufragMap_;
  std::map<std::string, std::shared_ptr<muxedConnection>> addrMap_;
  std::map<ufragConnKey, std::vector<base::Endpoint>> ufragAddrMap_;
  base::Mutex taskMu_;  // guards task_
  std::unique_ptr<base::Task> task_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  base::BufferPool& pool_;
  std::atomic<uint64_t> droppedDatagrams_ = 0;
  std::atomic<uint64_t> refusedDatagrams_ = 0;
  std::atomic<uint64_t> refusedCandidates_ = 0;
  std::atomic<uint64_t> refusedAddrs_ = 0;
};

// The mux of `socket`; starts nothing. Receive buffers come from `pool`, which outlives the mux.
[[nodiscard]] base::Result<std::shared_ptr<UDPMux>> NewUDPMux(
    std::shared_ptr<::quic::PacketConn> socket, base::BufferPool& pool = base::SharedBufferPool());

}  // namespace p2p::webrtc::udpmux
