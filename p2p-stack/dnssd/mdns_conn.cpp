/*
 * Opens one UDP socket per IP family for multicast DNS and moves whole messages over them. Open
 * finds the usable interfaces, binds each socket and joins its group; a family that could not be
 * bound or joined keeps an empty fd, which SendOn and Drain take as the sign to skip it. Receive
 * polls both sockets together with an eventfd, so that another thread can end the wait. The
 * arrival interface travels with each message, so a caller can hand it back to Send and reply on
 * the same link.
 */
#include "p2p-stack/dnssd/mdns_conn.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace p2p::dnssd {
namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kMaxMessage = 9000;  // RFC 6762: a message may be as large as a jumbo frame

// Interfaces that are up and multicast-capable, by family.
struct Interfaces {
  std::set<int> v4;
  std::set<int> v6;
};

// A failing getifaddrs gives empty sets, which Open then reports as having no interface to join.
// The list has one entry per address, so an interface with two IPv4 addresses turns up twice; the
// set keeps its index once, and it is joined once.
Interfaces MulticastInterfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0 ||
        (ifa->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    const int index = static_cast<int>(if_nametoindex(ifa->ifa_name));
    // 0 is the error value of if_nametoindex, and Send takes 0 to mean every joined interface, so
    // it must not enter the sets.
    if (index == 0) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) out.v4.insert(index);
    if (ifa->ifa_addr->sa_family == AF_INET6) out.v6.insert(index);
  }
  freeifaddrs(list);
  return out;
}

// Reads errno, so it must be called straight after the failing call, before another call can
// overwrite it.
base::Error SysFailure(std::string_view what) {
  return base::Wrap(base::Errno(errno), fmt::format("mdns: {}", what));
}

// The reuse options and IPV6_V6ONLY have to be set before bind to count for it. The packet-info
// options make recvmsg report the arrival interface; without them Drain would leave the index at
// 0.
base::Result<base::UniqueFd> BoundSocket(int family) {
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(SysFailure("socket"));
  const int on = 1;
  const int hops = 255;  // RFC 6762: sent with TTL / hop limit 255
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (family == AF_INET) {
    ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof(hops));
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on));
    // Only the groups this socket joined, not every group of the host.
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
      return std::unexpected(SysFailure("bind 0.0.0.0:5353"));
    }
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof(on));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kMdnsPort);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
      return std::unexpected(SysFailure("bind [::]:5353"));
    }
  }
  return fd;
}

bool Join(int fd, bool ipv6, int interface) {
  if (!ipv6) {
    ip_mreqn request{};
    ::inet_pton(AF_INET, "224.0.0.251", &request.imr_multiaddr);
    request.imr_ifindex = interface;
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
  }
  ipv6_mreq request{};
  ::inet_pton(AF_INET6, "ff02::fb", &request.ipv6mr_multiaddr);
  request.ipv6mr_interface = static_cast<unsigned>(interface);
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) == 0;
}

}  // namespace

base::Result<MdnsConn> MdnsConn::Open(bool require_both) {
  MdnsConn conn;
  conn.wake_ = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*conn.wake_) return std::unexpected(SysFailure("eventfd"));
  const Interfaces interfaces = MulticastInterfaces();
  std::vector<base::Error> failures;
  for (auto [family, ipv6, indexes] : {std::tuple{&conn.v4_, false, &interfaces.v4},
                                       std::tuple{&conn.v6_, true, &interfaces.v6}}) {
    auto fd = BoundSocket(ipv6 ? AF_INET6 : AF_INET);
    if (!fd) {
      failures.push_back(fd.error());
      continue;
    }
    for (int index : *indexes) {
      if (Join(fd->get(), ipv6, index)) family->interfaces.push_back(index);
    }
    if (family->interfaces.empty()) {
      failures.push_back(base::Error(
          fmt::format("mdns: no interface to join {} on", ipv6 ? "ff02::fb" : "224.0.0.251")));
      continue;
    }
    // Stored last: on the failure paths above, the local fd closes its socket and the family stays
    // empty.
    family->fd = std::move(*fd);
  }
  // On a host without IPv6 there is one failure: an error with require_both, otherwise an
  // IPv4-only connection. When both families fail, IPv4's error is returned, as it was tried
  // first.
  if (failures.size() == 2 || (require_both && !failures.empty())) {
    return std::unexpected(failures.front());
  }
  return conn;
}

void MdnsConn::SendOn(Family& family, bool ipv6, base::ByteSpan message, int interface) {
  if (!family.fd) return;
  for (int index : family.interfaces) {
    if (interface != 0 && index != interface) continue;
    if (!ipv6) {
      // The outgoing interface is a setting of the IPv4 socket, so it is set anew before each
      // send; IPv6 names it per datagram in sin6_scope_id.
      ip_mreqn via{};
      via.imr_ifindex = index;
      ::setsockopt(family.fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof(via));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kMdnsPort);
      ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      ::sendto(family.fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kMdnsPort);
      to.sin6_scope_id = static_cast<uint32_t>(index);
      ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      ::sendto(family.fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }
}

void MdnsConn::Send(base::ByteSpan message, int interface, bool ipv6) {
  if (interface == 0 || !ipv6) SendOn(v4_, false, message, interface);
  if (interface == 0 || ipv6) SendOn(v6_, true, message, interface);
}

void MdnsConn::Drain(Family& family, bool ipv6, std::vector<Received>& out, size_t max) {
  if (!family.fd) return;
  std::array<uint8_t, kMaxMessage> buffer;
  std::array<char, 256> control;
  // The limit covers both families: if IPv4 has put in 60 messages of 64, the IPv6 call adds at
  // most 4. What is left stays queued in the socket for the next call.
  while (out.size() < max) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(family.fd.get(), &msg, MSG_DONTWAIT);
    if (n < 0) return;
    if ((msg.msg_flags & MSG_TRUNC) != 0) continue;  // larger than any valid message
    Received received{
        .message = base::Bytes(buffer.begin(), buffer.begin() + n), .interface = 0, .ipv6 = ipv6};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        received.interface = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        received.interface =
            static_cast<int>(reinterpret_cast<const in6_pktinfo*>(CMSG_DATA(c))->ipi6_ifindex);
      }
    }
    out.push_back(std::move(received));
  }
}

std::vector<MdnsConn::Received> MdnsConn::Receive(std::optional<base::Time> deadline, size_t max) {
  std::array<pollfd, 3> fds = {pollfd{wake_->get(), POLLIN, 0}, pollfd{v4_.fd.get(), POLLIN, 0},
                               pollfd{v6_.fd.get(), POLLIN, 0}};
  int timeout_ms = -1;
  if (deadline) {
    // Rounded up, since 0.4 ms cut to 0 would make a caller that loops until its deadline spin. A
    // past deadline gives 0, and one 90 s away waits 60 s at most, so an empty result does not
    // prove that the deadline has passed.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::RealClock().Now());
    timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) > 0 && (fds[0].revents & POLLIN) != 0) {
    // Reading resets the eventfd to 0, so several wakes count as one; left unread, it would end
    // each later poll at once. Messages already queued stay in the sockets for the next call.
    uint64_t count = 0;
    (void)!::read(wake_->get(), &count, sizeof(count));
    return {};
  }
  std::vector<Received> out;
  Drain(v4_, false, out, max);
  Drain(v6_, true, out, max);
  return out;
}

void MdnsConn::Wake() { Waker()(); }

std::function<void()> MdnsConn::Waker() const {
  return [fd = wake_] {
    // Adds 1 to the counter, which stays readable until Receive reads it, so a wake that comes
    // before the wait is not lost.
    const uint64_t one = 1;
    (void)!::write(fd->get(), &one, sizeof(one));
  };
}

}  // namespace p2p::dnssd
