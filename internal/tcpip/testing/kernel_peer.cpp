/*
 * Builds a kernel-side TCP peer for the stack under test. The constructor makes a namespace, opens
 * a TUN device inside it, wraps its descriptor as a packet device and creates the stack; the first
 * step to fail fills error_ and ends the set-up. Packets cross between device_ and stack_ only
 * while a pump runs, so tests check Ready(), call StartPump and then connect. Sockets are opened
 * inside the namespace but used from outside it.
 */
#include "internal/tcpip/testing/kernel_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error.h"

namespace zerla::tcpip::testing {
namespace {

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

void SetTimeouts(int fd) {
  // Linux applies the receive time-out to accept and the send time-out to connect as well, so a
  // handshake that never completes also ends with an error.
  timeval tv{.tv_sec = 120, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

Options KernelTestOptions() {
  Options o;
  o.timing.min_rto = base::milliseconds(200);
  o.timing.initial_rto = base::milliseconds(500);
  o.timing.time_wait = base::seconds(1);
  return o;
}

KernelPeer::KernelPeer(Options options) {
  auto ns = netns_.AddNamespace("tcpip");
  if (!ns) {
    error_ = ns.error().Message();
    return;
  }
  ns_ = *ns;
  // Starts as an error, so that only the callback's own result can turn it into success.
  base::Result<void> opened = std::unexpected(base::Error("not run"));
  auto ran = netns_.Run(ns_, [&] {
    std::vector<tun::Option> opts{tun::WithMTU(1280), tun::WithAddress("100.64.0.1/10")};
    auto made = tun::New(kTunName, opts);
    if (made.tun) tun_ = std::move(made.tun);
    opened = made.result;
    if (opened && tun_) opened = tun_->Up();
  });
  // The order matters: opened holds the device's own error only if the callback ran, and "no
  // device" is left for a success that returned no TUN.
  if (!ran || !opened || !tun_) {
    error_ = !ran ? ran.error().Message() : (!opened ? opened.error().Message() : "no device");
    return;
  }
  device_ = forwarding::TunPacketDevice(tun_->Iface.Fd());
  options.local_addresses = {kStackAddress};
  options.dns_servers = {kKernelAddress};
  auto stack = Stack::Create(std::move(options));
  if (!stack) {
    error_ = stack.error().Message();
    return;
  }
  stack_ = std::move(*stack);
}

KernelPeer::~KernelPeer() {
  // The pump's tasks hold references to device_ and stack_, so they are joined before the stack
  // closes.
  pump_.reset();
  if (stack_) stack_->Close();
}

void KernelPeer::StartPump(Impairment to_stack, Impairment to_kernel, uint64_t seed) {
  // Needs a ready peer, since both pointers are dereferenced. The new pump is built before the
  // assignment destroys the old one, so call StopPump first when changing impairments.
  pump_ =
      std::make_unique<Pump>(*device_, *stack_, std::move(to_stack), std::move(to_kernel), seed);
}

base::Result<base::UniqueFd> KernelPeer::KernelSocket() {
  base::UniqueFd fd;
  int err = 0;
  // A socket stays in the namespace it was created in, so the later bind, listen and connect need
  // no Run. errno is saved at once, before leaving the namespace can overwrite it.
  auto ran = netns_.Run(ns_, [&] {
    fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) err = errno;
  });
  if (!ran) return std::unexpected(ran.error());
  if (!fd) return std::unexpected(base::Wrap(base::Errno(err), "socket"));
  SetTimeouts(fd.get());
  return fd;
}

base::Result<base::UniqueFd> KernelPeer::KernelListen(uint16_t port) {
  auto fd = KernelSocket();
  if (!fd) return fd;
  int one = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = Address(kKernelAddress, port);
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(fd->get(), 16) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "listen"));
  }
  return fd;
}

base::Result<std::string> KernelPeer::Exec(std::vector<std::string> argv) {
  return netns_.Exec(ns_, std::move(argv));
}

base::Result<base::UniqueFd> KernelConnect(KernelPeer& peer, uint16_t port) {
  auto fd = peer.KernelSocket();
  if (!fd) return fd;
  sockaddr_in a = Address(kStackAddress, port);
  // Blocks until the stack answers, so the pump must already be running to carry the SYN and its
  // reply.
  if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "connect"));
  }
  return fd;
}

base::Result<base::UniqueFd> KernelAccept(int listener) {
  base::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), "accept"));
  SetTimeouts(fd.get());
  return fd;
}

}  // namespace zerla::tcpip::testing
