#include "p2p-stack/p2p/transport/webrtc/ice/agent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/unique_fd.h"
#include "p2p-stack/p2p/net/nat/internal/nat/interfaces.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"
#include "p2p-stack/p2p/transport/webrtc/ice/core.h"

namespace p2p::webrtc::ice {
namespace {

// Room for any datagram of the path; DTLS records stay below the MTU.
constexpr size_t kReadBuffer = 2048;

bool AllHaveDescriptors(const std::vector<std::shared_ptr<::quic::PacketConn>>& sockets) {
  for (const auto& s : sockets) {
    if (!s->Fd()) return false;
  }
  return true;
}

// Reads every socket on one thread: poll over their descriptors and an eventfd that the end of
// `ctx` writes. The sockets' read deadline is set in the past, so a read finds what is queued
// and never blocks.
void ReadPolled(const base::Context& ctx, Agent::Core& core) {
  const auto& sockets = core.Sockets();
  auto wake = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) {
    IceLog().Errorf("eventfd: {}", base::Errno(errno).Message());
    return;
  }
  base::AfterFuncHandle on_done = base::AfterFunc(ctx, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof(one));
  });
  base::ScopeExit stop([&] { on_done.Stop(); });
  std::vector<pollfd> fds;
  for (const auto& s : sockets) {
    (void)s->SetReadDeadline(base::Time{});
    fds.push_back(pollfd{*s->Fd(), POLLIN, 0});
  }
  fds.push_back(pollfd{wake->get(), POLLIN, 0});
  std::array<uint8_t, kReadBuffer> buf{};
  while (!ctx.IsDone()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      IceLog().Errorf("poll: {}", base::Errno(errno).Message());
      return;
    }
    for (size_t i = 0; i < sockets.size() && !ctx.IsDone(); ++i) {
      if (fds[i].revents == 0) continue;
      for (;;) {
        base::Endpoint from;
        auto n = sockets[i]->ReadFrom(buf, from);
        if (n) {
          core.OnDatagram(i, from, std::span(buf).first(*n));
          continue;
        }
        if (!n.error().Is(base::kDeadlineExceeded)) {
          // A socket that fails is left out from now on, so it cannot keep the loop spinning.
          IceLog().Debugf("reading {}: {}", sockets[i]->LocalAddr(), n.error().Message());
          fds[i].fd = -1;
        }
        break;
      }
    }
  }
}

// Reads the one socket that has no descriptor (a muxed connection) by blocking in it; closing
// the socket ends the read.
void ReadBlocking(const base::Context& ctx, Agent::Core& core) {
  ::quic::PacketConn& conn = *core.Sockets().front();
  std::array<uint8_t, kReadBuffer> buf{};
  while (!ctx.IsDone()) {
    base::Endpoint from;
    auto n = conn.ReadFrom(buf, from);
    if (!n) {
      if (n.error().Is(base::kDeadlineExceeded)) continue;
      IceLog().Debugf("reading: {}", n.error().Message());
      return;
    }
    core.OnDatagram(0, from, std::span(buf).first(*n));
  }
}

}  // namespace

base::Result<std::unique_ptr<Agent>> Agent::NewControlling(
    AgentConfig config, std::vector<std::shared_ptr<::quic::PacketConn>> sockets,
    const base::Endpoint& remote) {
  if (sockets.empty()) return std::unexpected(base::Error("no host candidate to check from"));
  auto core = std::make_shared<Core>(std::move(config), /*lite=*/false, sockets, remote);
  std::unique_ptr<Agent> agent(new Agent(std::move(core), std::move(sockets)));
  if (auto started = agent->Start(); !started) return std::unexpected(started.error());
  return agent;
}

base::Result<std::unique_ptr<Agent>> Agent::NewLite(AgentConfig config,
                                                    std::shared_ptr<::quic::PacketConn> conn) {
  std::vector<std::shared_ptr<::quic::PacketConn>> sockets = {std::move(conn)};
  auto core = std::make_shared<Core>(std::move(config), /*lite=*/true, sockets, std::nullopt);
  std::unique_ptr<Agent> agent(new Agent(std::move(core), std::move(sockets)));
  if (auto started = agent->Start(); !started) return std::unexpected(started.error());
  return agent;
}

base::Result<std::unique_ptr<Agent>> Agent::NewLiteOnMux(AgentConfig config, UDPMux& mux) {
  const std::vector<base::Endpoint> addrs = mux.GetListenAddresses();
  // A lite agent answers on one host candidate: the mux's single listen address.
  if (addrs.size() != 1) {
    return std::unexpected(
        base::Error(fmt::format("mux listens on {} addresses, want one", addrs.size())));
  }
  auto conn = mux.GetConn(config.local.ufrag, addrs.front());
  if (!conn) return std::unexpected(base::Wrap(std::move(conn).error(), "udp mux"));
  return NewLite(std::move(config), std::move(*conn));
}

Agent::Agent(std::shared_ptr<Core> core, std::vector<std::shared_ptr<::quic::PacketConn>> sockets)
    : core_(std::move(core)), sockets_(std::move(sockets)) {}

base::Result<void> Agent::Start() {
  const bool polled = AllHaveDescriptors(sockets_);
  Core* core = core_.get();
  auto task = base::Task::Start(
      [core, polled](const base::Context& ctx) {
        if (polled) {
          ReadPolled(ctx, *core);
        } else {
          ReadBlocking(ctx, *core);
        }
      },
      base::TaskOptions{.name = "ice-agent"});
  if (!task) {
    core_->CloseSockets();
    return std::unexpected(base::Wrap(std::move(task).error(), "ice agent"));
  }
  reader_ = std::move(*task);
  core_->Begin();
  return {};
}

Agent::~Agent() { Close(); }

void Agent::Close() {
  core_->Shutdown();
  // From a callback only the shutdown happens: the reading thread may be the caller, and the
  // join is left to a later Close or the destructor.
  if (Core::InCallback()) return;
  std::lock_guard lock(close_mu_);
  core_->AwaitCallbacks();
  if (!AllHaveDescriptors(sockets_)) core_->CloseSockets();  // the only way to end its read
  if (reader_) {
    reader_->Cancel();
    reader_->Join();
    reader_.reset();
  }
  core_->CloseSockets();
}

ConnectionState Agent::State() const { return core_->State(); }

std::optional<CandidatePair> Agent::SelectedPair() const { return core_->SelectedPair(); }

base::Result<size_t> Agent::Write(base::ByteSpan datagram) { return core_->Write(datagram); }

AgentCounters Agent::Counters() const { return core_->Counters(); }

base::Result<std::vector<std::shared_ptr<::quic::PacketConn>>> GatherHostSockets(
    sa_family_t family) {
  auto addrs = internal::nat::InterfaceAddrs();
  if (!addrs) return std::unexpected(base::Wrap(std::move(addrs).error(), "interface addresses"));
  std::vector<std::shared_ptr<::quic::PacketConn>> sockets;
  for (const auto& a : *addrs) {
    if (a.ip.Family() != family) continue;
    // A link-local IPv6 address needs a zone nobody would dial us with.
    const auto ip = a.ip.IPBytes();
    if (family == AF_INET6 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) continue;
    auto conn = quicreuse::defaultListenUDP(family == AF_INET ? "udp4" : "udp6", a.ip);
    if (!conn) {
      IceLog().Debugf("host candidate {}: {}", a.ip, conn.error().Message());
      continue;
    }
    sockets.push_back(std::move(*conn));
  }
  if (sockets.empty()) return std::unexpected(base::Error("no host candidate could be gathered"));
  return sockets;
}

}  // namespace p2p::webrtc::ice
