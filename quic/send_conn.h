#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "quic/internal/utils/log.h"
#include "quic/path_socket.h"
#include "quic/received_packet.h"
#include "quic/sys_conn.h"

namespace quic {

// One connection's sending view of the socket.
class sendConn {
 public:
  virtual ~sendConn() = default;
  // Replies leave from `info.addr` from now on.
  virtual void ChangeRemoteAddr(const base::Endpoint& addr, const PacketInfo& info) = 0;
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Endpoint LocalAddr() const = 0;
  [[nodiscard]] virtual base::Endpoint RemoteAddr() const = 0;
  [[nodiscard]] virtual base::Result<void> Write(std::span<const uint8_t> b, uint16_t gso_size,
                                                 protocol::ECN ecn) = 0;
  // Writes `packets` (not empty) in order, each a datagram of its own, as a socket without
  // segmentation offload takes them at best: how many went out before the first that failed,
  // failing only when the first did. Without a batch write of its own: the first one alone.
  [[nodiscard]] virtual base::Result<size_t> WriteBatch(std::span<const base::ByteSpan> packets,
                                                        protocol::ECN ecn) {
    if (auto r = Write(packets.front(), 0, ecn); !r) return std::unexpected(std::move(r).error());
    return 1;
  }
  [[nodiscard]] virtual base::Result<void> WriteTo(std::span<const uint8_t> b,
                                                   const base::Endpoint& addr) = 0;
  [[nodiscard]] virtual connCapabilities capabilities() const = 0;
  // A socket of the connection's own for `remote`'s datagrams to `info`'s address (see
  // path_socket.h); null where the socket offers none.
  [[nodiscard]] virtual std::unique_ptr<pathSocket> OpenPathSocket(const base::Endpoint& remote,
                                                                   const PacketInfo& info) {
    (void)remote;
    (void)info;
    return nullptr;
  }
};

// The remote address with the control bytes that pick the local source address.
struct remoteAddrInfo {
  base::Endpoint addr{};
  base::Bytes oob;
};

// Room reserved behind the packet-info bytes for the segment-size and ECN messages.
inline constexpr size_t kOOBSpare = 64;

// Threading: Write is for the connection's run loop alone (it appends into the shared control
// bytes); ChangeRemoteAddr, RemoteAddr and capabilities may be called from any task: the remote
// address info is swapped as one reference, so a write uses either the old or the new one.
class sconn final : public sendConn {
 public:
  // `paths`, when given, opens the connection's path socket.
  sconn(std::shared_ptr<rawConn> conn, const base::Endpoint& remote, const PacketInfo& info,
        utils::Logger logger, std::shared_ptr<pathSockets> paths = nullptr);

  void ChangeRemoteAddr(const base::Endpoint& addr, const PacketInfo& info) override;
  base::Result<void> Close() override { return conn_->Close(); }
  [[nodiscard]] base::Endpoint LocalAddr() const override { return local_addr_; }
  [[nodiscard]] base::Endpoint RemoteAddr() const override;
  // On EIO with a segment size, the kernel could not offload: the bytes go out again one
  // segment per write and this connection builds no more segment batches.
  [[nodiscard]] base::Result<void> Write(std::span<const uint8_t> b, uint16_t gso_size,
                                         protocol::ECN ecn) override;
  [[nodiscard]] base::Result<size_t> WriteBatch(std::span<const base::ByteSpan> packets,
                                                protocol::ECN ecn) override;
  [[nodiscard]] base::Result<void> WriteTo(std::span<const uint8_t> b,
                                           const base::Endpoint& addr) override;
  [[nodiscard]] connCapabilities capabilities() const override;
  [[nodiscard]] std::unique_ptr<pathSocket> OpenPathSocket(const base::Endpoint& remote,
                                                           const PacketInfo& info) override;

 private:
  base::Result<void> writePacket(std::span<const uint8_t> b, const base::Endpoint& addr,
                                 base::Bytes& oob, uint16_t gso_size, protocol::ECN ecn);
  // The connection's first write, when a firewall refuses it (EPERM), is tried once more before
  // the refusal counts.
  template <typename WriteFn>
  auto retryFirstRefusal(WriteFn write) {
    auto n = write();
    if (!n && isPermissionError(n.error()) && !wrote_first_packet_) n = write();
    wrote_first_packet_ = true;
    return n;
  }

  std::shared_ptr<rawConn> conn_;
  std::shared_ptr<pathSockets> paths_;
  base::Endpoint local_addr_;
  std::atomic<std::shared_ptr<remoteAddrInfo>> remote_addr_info_;
  utils::Logger logger_;
  std::atomic<bool> got_gso_error_{false};
  bool wrote_first_packet_ = false;  // run loop only
};

[[nodiscard]] std::unique_ptr<sconn> newSendConn(std::shared_ptr<rawConn> conn,
                                                 const base::Endpoint& remote,
                                                 const PacketInfo& info, utils::Logger logger,
                                                 std::shared_ptr<pathSockets> paths = nullptr);

}  // namespace quic
