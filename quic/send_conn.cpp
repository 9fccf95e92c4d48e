/*
 * Sends a connection's datagrams to its current remote address, with control bytes that pick the
 * local source address. Address and control bytes form one record that ChangeRemoteAddr replaces
 * as a whole; Write and WriteBatch load it once and keep to it until they return. A segmented
 * write that fails with EIO is repeated piece by piece and sets a flag, after which capabilities
 * reports no GSO. WriteTo uses neither the record nor the flag.
 */
#include "quic/send_conn.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "quic/sys_conn_oob.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

// The address the peer wrote to, on the socket's port. A dual-stack socket gets the IPv4
// address; an IPv6 address on an IPv4 socket cannot be, and leaves the socket's own.
base::Endpoint LocalFromInfo(const base::Endpoint& local, const PacketInfo& info) {
  const bool same_family = info.addr.Family() == local.Family();
  const bool dual_stack = info.addr.Family() == AF_INET && local.Family() == AF_INET6;
  // Without a valid reported address there is nothing to narrow down, and the socket's own address
  // stands.
  if (!info.addr.IsValid() || (!same_family && !dual_stack)) return local;
  base::Endpoint addr = info.addr;
  addr.SetPort(local.Port());
  return addr;
}

bool IsGSOError(const base::Error& err) { return base::IsErrno(err, EIO); }

}  // namespace

// The `conn` parameter is moved from first, so the local address is asked of the member `conn_`,
// which is declared and therefore initialized before it.
sconn::sconn(std::shared_ptr<rawConn> conn, const base::Endpoint& remote, const PacketInfo& info,
             utils::Logger logger, std::shared_ptr<pathSockets> paths)
    : conn_(std::move(conn)),
      paths_(std::move(paths)),
      local_addr_(conn_->LocalAddr()),
      logger_(std::move(logger)) {
  local_addr_ = LocalFromInfo(local_addr_, info);
  auto remote_info = std::make_shared<remoteAddrInfo>();
  remote_info->addr = remote;
  remote_info->oob = OOB(info);
  // Writes append their control messages to these bytes; the spare room lets them do so without a
  // new allocation.
  remote_info->oob.reserve(remote_info->oob.size() + kOOBSpare);
  remote_addr_info_.store(std::move(remote_info));
}

// Builds a new record and leaves the old one untouched, since a write in progress may still be
// using it. `local_addr_` stays as the constructor set it.
void sconn::ChangeRemoteAddr(const base::Endpoint& addr, const PacketInfo& info) {
  auto remote_info = std::make_shared<remoteAddrInfo>();
  remote_info->addr = addr;
  remote_info->oob = OOB(info);
  remote_addr_info_.store(std::move(remote_info));
}

base::Endpoint sconn::RemoteAddr() const { return remote_addr_info_.load()->addr; }

base::Result<void> sconn::Write(std::span<const uint8_t> b, uint16_t gso_size, protocol::ECN ecn) {
  const std::shared_ptr<remoteAddrInfo> remote = remote_addr_info_.load();
  auto written = writePacket(b, remote->addr, remote->oob, gso_size, ecn);
  // Only EIO on a segmented write leads to the fallback; any other failure goes to the caller as
  // it is.
  if (written || gso_size == 0 || !IsGSOError(written.error())) return written;
  got_gso_error_.store(true, std::memory_order_release);
  if (logger_.Debug()) logger_.Debugf("GSO failed when sending to {}", remote->addr.String());
  // With 3000 bytes and a segment size of 1200 this writes 1200, 1200 and 600. The first piece
  // that fails ends the loop with its error, though the pieces before it have gone out.
  while (!b.empty()) {
    const size_t n = std::min<size_t>(gso_size, b.size());
    if (auto piece = writePacket(b.first(n), remote->addr, remote->oob, 0, ecn); !piece) {
      return piece;
    }
    b = b.subspan(n);
  }
  return {};
}

base::Result<void> sconn::writePacket(std::span<const uint8_t> b, const base::Endpoint& addr,
                                      base::Bytes& oob, uint16_t gso_size, protocol::ECN ecn) {
  auto n = retryFirstRefusal([&] { return conn_->WritePacket(b, addr, oob, gso_size, ecn); });
  if (!n) return std::unexpected(n.error());
  return {};
}

base::Result<size_t> sconn::WriteBatch(std::span<const base::ByteSpan> packets, protocol::ECN ecn) {
  const std::shared_ptr<remoteAddrInfo> remote = remote_addr_info_.load();
  // Shares the first-write flag with Write. A batch fails only when its first datagram did, so
  // trying it again sends nothing twice.
  return retryFirstRefusal(
      [&] { return conn_->WritePackets(packets, remote->addr, remote->oob, ecn); });
}

base::Result<void> sconn::WriteTo(std::span<const uint8_t> b, const base::Endpoint& addr) {
  // With no control bytes no source address is picked. This write also gets no second try when
  // refused and does not count as the connection's first.
  base::Bytes none;
  auto n = conn_->WritePacket(b, addr, none, 0, protocol::ECN::kUnsupported);
  if (!n) return std::unexpected(n.error());
  return {};
}

connCapabilities sconn::capabilities() const {
  connCapabilities cap = conn_->capabilities();
  // The flag is never cleared, so GSO stays off for this connection, while others on the same
  // socket keep it.
  if (got_gso_error_.load(std::memory_order_acquire)) cap.GSO = false;
  return cap;
}

std::unique_ptr<pathSocket> sconn::OpenPathSocket(const base::Endpoint& remote,
                                                  const PacketInfo& info) {
  return paths_ ? paths_->Open(remote, info) : nullptr;
}

std::unique_ptr<sconn> newSendConn(std::shared_ptr<rawConn> conn, const base::Endpoint& remote,
                                   const PacketInfo& info, utils::Logger logger,
                                   std::shared_ptr<pathSockets> paths) {
  return std::make_unique<sconn>(std::move(conn), remote, info, std::move(logger),
                                 std::move(paths));
}

}  // namespace quic
