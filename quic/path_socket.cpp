#include "quic/path_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/context.h"
#include "base/unique_fd.h"
#include "quic/internal/utils/log.h"
#include "quic/sys_conn_oob.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

// What the kernel reports on a connected socket of ICMP messages about datagrams sent to its
// peer (refused, unreachable, too big, prohibited): news of the path, not a fault of the socket,
// and taken off the socket by the read that returns it.
bool IsPathReport(const base::Error& err) {
  for (const int code : {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ENOPROTOOPT, EMSGSIZE, EOPNOTSUPP,
                         EHOSTDOWN, ENONET, EPROTO, EACCES}) {
    if (base::IsErrno(err, code)) return true;
  }
  return false;
}

// The device the Transport socket is bound to goes on the path socket too, or the two would
// disagree on which datagrams are theirs.
bool CopyBoundDevice(int from, int to) {
  char name[64] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(from, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return false;
  if (len == 0 || name[0] == '\0') return true;
  return ::setsockopt(to, SOL_SOCKET, SO_BINDTODEVICE, name, len) == 0;
}

}  // namespace

pathSockets::pathSockets(int transport_fd, const base::Endpoint& local, packetRoute route,
                         size_t max_sockets)
    : transportFd_(transport_fd),
      local_(local),
      route_(std::move(route)),
      maxSockets_(max_sockets) {}

size_t pathSockets::RefusedAtLimit() {
  std::lock_guard lock(mu_);
  return refusedAtLimit_;
}

bool pathSockets::sharePort() {
  if (!shared_ && !sharingRefused_) {
    shared_ = SetIntOption(transportFd_, SOL_SOCKET, SO_REUSEPORT);
    sharingRefused_ = !shared_;
  }
  return shared_;
}

std::unique_ptr<pathSocket> pathSockets::Open(const base::Endpoint& remote,
                                              const PacketInfo& info) {
  if (!local_.IsValid() || remote.Family() != local_.Family() || remote.IsV4Mapped())
    return nullptr;
  base::Endpoint local = local_;
  if (local_.IsUnspecified()) {
    // Bound to every address: the socket takes the one the peer's datagrams arrive at.
    if (!info.addr.IsValid() || info.addr.Family() != local_.Family()) return nullptr;
    local = info.addr;
    local.SetPort(local_.Port());
  }
  {
    std::lock_guard lock(mu_);
    if (claimed_.size() >= maxSockets_) {
      ++refusedAtLimit_;
      return nullptr;
    }
    if (!sharePort() || !claimed_.insert(remote).second) return nullptr;
  }
  auto give_up = [&] {
    release(remote);
    return nullptr;
  };
  base::UniqueFd fd(::socket(local.Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || !SetIntOption(fd.get(), SOL_SOCKET, SO_REUSEPORT) ||
      !CopyBoundDevice(transportFd_, fd.get())) {
    return give_up();
  }
  // Packet info as the Transport socket reports it, so replies pick the same source address.
  const bool v4 = local.Family() == AF_INET;
  (void)SetIntOption(fd.get(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_PKTINFO : IPV6_RECVPKTINFO);
  if (local.Family() == AF_INET6) (void)SetIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY);
  if (::bind(fd.get(), local.SockAddr(), local.SockLen()) != 0 ||
      ::connect(fd.get(), remote.SockAddr(), remote.SockLen()) != 0) {
    utils::DefaultLogger().Debugf("no path socket for {}: {}", remote.String(),
                                  std::strerror(errno));
    return give_up();
  }
  // A deadline that has passed makes every read return at once once nothing is queued, so no
  // reader ever waits on the socket and it needs no wake of its own.
  auto socket = std::make_shared<UdpSocket>(std::move(fd), base::UniqueFd(), local);
  (void)socket->SetReadDeadline(base::Time{});
  // Bursts the run loop has not come to yet wait in the kernel, as on the Transport's socket.
  (void)setReceiveBuffer(*socket);
  auto conn = newConn(socket, /*supports_df=*/false, /*mark_set=*/false);
  if (!conn) return give_up();
  return std::make_unique<pathSocket>(shared_from_this(), remote, std::move(socket),
                                      std::move(*conn));
}

void pathSockets::release(const base::Endpoint& remote) {
  std::lock_guard lock(mu_);
  claimed_.erase(remote);
}

pathSocket::pathSocket(std::shared_ptr<pathSockets> owner, const base::Endpoint& remote,
                       std::shared_ptr<UdpSocket> socket, std::unique_ptr<rawConn> conn)
    : owner_(std::move(owner)),
      remote_(remote),
      socket_(std::move(socket)),
      conn_(std::move(conn)) {}

pathSocket::~pathSocket() {
  // What waits on the socket is not the closing connection's alone (other connections between
  // the same two sockets, their close say), and the kernel drops it with the socket. So the
  // peer's datagrams are first turned to the Transport's socket (connected to its own address,
  // this one matches the peer no more), and what came before is routed, in a bounded number of
  // reads.
  const base::Endpoint self = socket_->LocalAddr();
  (void)::connect(Fd(), self.SockAddr(), self.SockLen());
  for (int reads = 0; reads < kDrainReads; ++reads) {
    auto n = ReadAndRoute();
    if (!n || *n == 0) break;
  }
  // Closed before the claim goes, so that a successor's socket cannot meet this one.
  conn_.reset();
  socket_.reset();
  owner_->release(remote_);
}

int pathSocket::Fd() const { return *socket_->Fd(); }

base::Result<size_t> pathSocket::ReadAndRoute() {
  size_t n = 0;
  base::Result<void> failed;
  int reports = 0;
  while (n < kMaxBatchPackets) {
    auto p = conn_->ReadPacket();
    if (!p) {
      // A report per datagram sent could keep the socket from ever being drained: a handful per
      // call, and the datagrams behind them wait for the next.
      if (IsPathReport(p.error()) && ++reports < 8) continue;
      if (!p.error().Is(base::kDeadlineExceeded) && !IsPathReport(p.error())) {
        failed = std::unexpected(std::move(p).error());
      }
      break;
    }
    ++n;
    owner_->route_(std::move(*p), batch_);
    // A short batch, all handed out: the socket held no more when it was read.
    if (!conn_->Buffered() && socket_->Drained()) break;
  }
  batch_.Flush();
  if (!failed) return std::unexpected(std::move(failed).error());
  return n;
}

}  // namespace quic
