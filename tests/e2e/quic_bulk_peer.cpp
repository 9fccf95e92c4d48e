/*
 * Runs one end of a loopback benchmark as a process driven over stdin and stdout. RunPeer picks a
 * runner by mode name; the runner opens its socket, starts receiving in the background, prints
 * mode and port, and then serves stdin on the main thread until it closes. The QUIC and plain UDP
 * runners count through the atomics in Counters, which "stats" copies into Figures beside the
 * process's own CPU, thread and memory numbers. The port line comes last in the setup because it
 * tells the other side that it may send.
 */
#include "tests/e2e/quic_bulk_peer.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/context.h"
#include "base/error.h"
#include "base/metrics/registry.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quicreuse/config.h"
#include "quic/logging/connection_tracer.h"
#include "quic/metrics/connection_tracer.h"
#include "quic/quicvarint/io.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"
#include "tests/e2e/hand_off_udp.h"

namespace e2e::bench {
namespace {

constexpr int kBatch = 64;
// A GRO read can return many merged datagrams as one message, so each slot holds 64 KiB; a batch
// of 64 slots then takes 4 MiB.
constexpr size_t kGroBufferSize = 65536;

// The static local is built once, on first use and thread-safe, so every TLS configuration of this
// process carries the same identity.
const p2p::tls::Identity& TheIdentity() {
  static const p2p::tls::Identity identity = [] {
    auto key = p2p::crypto::GenerateEd25519Key(p2p::crypto::SecureRandom);
    if (!key) std::abort();
    auto id = p2p::tls::NewIdentity(*key->priv);
    if (!id) std::abort();
    return *id;
  }();
  return identity;
}

// What the peer counts, read by the "stats" answer.
struct Counters {
  std::atomic<int64_t> intake_drops{0};
  std::atomic<int64_t> udp_bytes{0};
  // 0 means that no datagram has arrived yet; ReadUdp relies on this to set the value just once.
  std::atomic<int64_t> first_ns{0};
  std::atomic<int64_t> last_ns{0};
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns 1 so that a runner can end with `return Fail(...)` and have it as the exit status.
int Fail(const std::string& what) {
  std::fputs((what + "\n").c_str(), stderr);
  return 1;
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Stdout to a pipe is block-buffered, so without the flush the waiting parent would not see the
  // line.
  std::fflush(stdout);
}

// Reads a stream to its end and answers one byte, which tells the sender that all arrived.
void SinkStreams(const base::Context& ctx, quic::Connection& conn) {
  // One buffer serves all streams because they are read one after another; a second stream waits
  // until the first has ended or failed.
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto stream = conn.AcceptStream(ctx);
    if (!stream) return;
    for (;;) {
      const quic::IOResult r = (*stream)->Read(buf);
      if (!r.err) continue;
      // Only a clean end earns the answer byte. Any other error leaves the stream unanswered and
      // the loop goes on to the next one.
      if (r.err->Is(quic::quicvarint::ErrEOF())) {
        const uint8_t done = 1;
        (void)(*stream)->Write(base::ByteSpan(&done, 1));
        (void)(*stream)->Close();
      }
      break;
    }
  }
}

void EchoDatagrams(const base::Context& ctx, quic::Connection& conn) {
  for (;;) {
    auto msg = conn.ReceiveDatagram(ctx);
    if (!msg) return;
    // A datagram that cannot go back is lost, as datagrams may be.
    (void)conn.SendDatagram(*msg);
  }
}

int RunQuic(bool serve, bool metrics, Counters& counters) {
  auto socket = quic::UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  if (!socket) return Fail(socket.error().Message());
  quic::Transport transport;
  transport.Conn = *socket;
  quic::Config conf = BenchQuicConfig();
  // Called for a connection's tracer. It keeps a reference to `counters`, which lives in RunPeer's
  // frame and so outlasts the transport.
  conf.Tracer = [&counters, metrics](const base::Context&, quic::protocol::Perspective,
                                     const quic::protocol::ConnectionID&) {
    // A node's metrics tracer, which sets no DroppedPacket of its own.
    auto tracer = metrics ? quic::metrics::NewServerConnectionTracerWithRegisterer(
                                base::metrics::DefaultRegisterer())
                          : std::make_shared<quic::logging::ConnectionTracer>();
    // Set on both kinds of tracer, so that drops are counted the same way with and without
    // metrics.
    tracer->DroppedPacket = [&counters](quic::logging::PacketType, quic::protocol::PacketNumber,
                                        quic::protocol::ByteCount,
                                        quic::logging::PacketDropReason reason) {
      if (reason == quic::logging::PacketDropReason::kDoSPrevention) ++counters.intake_drops;
    };
    return tracer;
  };
  quic::handshake::TLSConfig tls = BenchTLSConfig();
  tls.GetConfigForClient = [](quic::handshake::ClientHelloInfo&)
      -> base::Result<std::optional<quic::handshake::TLSConfig>> {
    return std::optional(BenchTLSConfig());
  };
  auto listener = transport.Listen(&tls, &conf);
  if (!listener) return Fail(listener.error().Message());

  // Guards `conns` while the accept task fills it. The shutdown below reads it without the lock,
  // which is sound only after accept.Join().
  base::Mutex mu;
  std::vector<std::shared_ptr<quic::Connection>> conns;
  std::vector<std::unique_ptr<base::Task>> tasks;
  base::Task accept([&](const base::Context& ctx) {
    for (;;) {
      auto conn = (*listener)->Accept(ctx);
      if (!conn) return;
      std::lock_guard lock(mu);
      conns.push_back(*conn);
      if (!serve) continue;
      quic::Connection* c = conn->get();
      // Streams and datagrams get a task each, since both loops block while they wait for input.
      for (auto fn : {&SinkStreams, &EchoDatagrams}) {
        // The raw pointer stays valid because `conns` holds a reference until after tasks.clear().
        // The connection's context is the parent, so the end of the connection also ends both
        // loops.
        auto task = base::Task::Start([c, fn](const base::Context& t) { fn(t, *c); },
                                      {.name = "bench-conn", .parent = (*conn)->Context()});
        if (task) tasks.push_back(std::move(*task));
      }
    }
  });
  Say(fmt::format("{} {}", serve ? (metrics ? "quic-metrics" : "quic") : "quic-idle",
                  (*listener)->Addr().Port()));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "stats") continue;
    Figures f = SelfFigures();
    f.intake_drops = counters.intake_drops.load();
    Say(FormatFigures(f));
  }
  // The order matters: accepting stops first so that `conns` and `tasks` no longer change, then
  // closing the connections releases the loops blocked on them, and only then are the tasks
  // destroyed.
  accept.Cancel();
  accept.Join();
  (void)(*listener)->Close();
  for (const auto& c : conns) (void)c->CloseWithError(0, "");
  tasks.clear();
  return 0;
}

// Reads datagrams until `stop` is set; `echo` sends each back to its sender.
void ReadUdp(int fd, bool gro, bool echo, const std::atomic<bool>& stop, Counters& counters) {
  const size_t size = gro ? kGroBufferSize : 2048;
  std::vector<uint8_t> bufs(size * kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<sockaddr_storage> from(kBatch);
  while (!stop) {
    // recvmmsg writes lengths, flags and the address size back into the headers, so they are
    // rebuilt before each call.
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {.iov_base = bufs.data() + i * size, .iov_len = size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued, up
    // to 64. The receive timeout set in RunUdp surfaces as EAGAIN, which leads back to the check
    // of `stop`.
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    const int64_t now = NowNs();
    // The exchange succeeds only while first_ns is 0. A failed one overwrites `expected`, hence a
    // new zero for each batch.
    int64_t expected = 0;
    counters.first_ns.compare_exchange_strong(expected, now);
    counters.last_ns = now;
    for (int i = 0; i < n; ++i) {
      // With GRO, msg_len covers all merged segments: ten datagrams of 1200 bytes add 12000
      // whether they arrive merged or singly.
      counters.udp_bytes += msgs[i].msg_len;
      if (echo) {
        (void)::sendto(fd, iov[i].iov_base, msgs[i].msg_len, 0,
                       reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
      }
    }
  }
}

int RunUdp(std::string_view mode, Counters& counters) {
  auto fd = BindLoopbackUdp();
  if (!fd) return Fail(fd.error().Message());
  const bool gro = mode == "udp-gro";
  if (gro) {
    const int on = 1;
    if (::setsockopt(fd->get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) {
      return Fail("UDP_GRO refused");
    }
  }
  // The reader looks at `stop` at least this often.
  const timeval poll_interval{.tv_sec = 0, .tv_usec = 100000};
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &poll_interval, sizeof poll_interval);
  auto port = LocalPort(fd->get());
  if (!port) return Fail(port.error().Message());
  std::atomic<bool> stop = false;
  // The thread borrows `fd`, `stop` and `mode` from this frame, so it must be joined before
  // returning. All early returns lie above, since destroying a joinable std::thread terminates the
  // process.
  std::thread reader([&] { ReadUdp(fd->get(), gro, mode == "udp-echo", stop, counters); });
  Say(fmt::format("{} {}", mode, *port));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "stats") continue;
    Figures f = SelfFigures();
    f.udp_bytes = counters.udp_bytes.load();
    // Stamps of 1.0e9 and 3.5e9 ns give 2.5 s. With no datagram, or just one batch, both stamps
    // are equal and the span is 0.
    f.udp_span_seconds = static_cast<double>(counters.last_ns - counters.first_ns) / 1e9;
    Say(FormatFigures(f));
  }
  stop = true;
  reader.join();
  return 0;
}

// Echoes every datagram through a hand-off socket: read by its loop, sent back by a task.
int RunHandOffEcho() {
  auto fd = BindLoopbackUdp();
  if (!fd) return Fail(fd.error().Message());
  // The port has to be read before the descriptor is moved into the hand-off socket.
  auto port = LocalPort(fd->get());
  if (!port) return Fail(port.error().Message());
  auto udp = HandOffUdp::Start(std::move(*fd));
  if (!udp) return Fail(udp.error().Message());
  // Declared after `udp`, which it captures by reference, so it is destroyed first on return.
  base::Task echo(
      [&udp](const base::Context& ctx) {
        for (;;) {
          auto payload = (*udp)->Receive(ctx);
          if (!payload) return;
          // A datagram that cannot go back is lost, as datagrams may be.
          (void)(*udp)->Send(*payload);
        }
      },
      {.name = "hand-off-echo"});
  Say(fmt::format("udp-echo-hand-off {}", *port));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") Say(FormatFigures(SelfFigures()));
  }
  return 0;
}

}  // namespace

Figures SelfFigures() {
  Figures f;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  f.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::ifstream status("/proc/self/status");
  std::string key;
  // Reads word by word, so "VmRSS: 5120 kB" yields 5120 and the unit passes as an unknown key.
  while (status >> key) {
    if (key == "Threads:") status >> f.threads;
    if (key == "VmRSS:") status >> f.rss_kib;
  }
  return f;
}

std::string FormatFigures(const Figures& f) {
  // ParseFigures reads these fields in this order, so change both together. Example: "stats
  // 1.500000 4 20480 0 12000 0.250000".
  return fmt::format("stats {:.6f} {} {} {} {} {:.6f}", f.cpu_seconds, f.threads, f.rss_kib,
                     f.intake_drops, f.udp_bytes, f.udp_span_seconds);
}

std::optional<Figures> ParseFigures(std::string_view line) {
  Figures f;
  // %lld needs long long, while int64_t may be plain long, hence the detour through these locals.
  long long threads = 0, rss = 0, drops = 0, bytes = 0;
  // sscanf needs a terminating zero, which a string_view does not promise.
  const std::string text(line);
  if (std::sscanf(text.c_str(), "stats %lf %lld %lld %lld %lld %lf", &f.cpu_seconds, &threads, &rss,
                  &drops, &bytes, &f.udp_span_seconds) != 6) {
    return std::nullopt;
  }
  f.threads = threads;
  f.rss_kib = rss;
  f.intake_drops = drops;
  f.udp_bytes = bytes;
  return f;
}

quic::Config BenchQuicConfig() { return p2p::quicreuse::DefaultQUICConfig(); }

quic::handshake::TLSConfig BenchTLSConfig() {
  quic::handshake::TLSConfig conf = TheIdentity().ConfigForPeer({}).Config;
  // ALPN needs a protocol common to both ends, so client and server should both take their
  // configuration from here.
  conf.NextProtos = {std::string(p2p::tls::kALPN)};
  return conf;
}

base::Result<base::UniqueFd> BindLoopbackUdp() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), "socket"));
  // As large as the QUIC sockets ask for, so that the reference is not limited by buffers.
  const int size = 16 << 20;
  // The FORCE variants may exceed the system's buffer limit but need CAP_NET_ADMIN. The result is
  // ignored, so without that right the socket keeps its default buffers.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    (void)::setsockopt(fd.get(), SOL_SOCKET, opt, &size, sizeof size);
  }
  // Port 0 lets the kernel choose a free port; LocalPort finds out which.
  const base::Endpoint local = *base::Endpoint::FromIP("127.0.0.1", 0);
  if (::bind(fd.get(), local.SockAddr(), local.SockLen()) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "bind"));
  }
  return fd;
}

base::Result<uint16_t> LocalPort(int fd) {
  base::SockAddrBuffer addr;
  socklen_t len = base::SockAddrBuffer::Capacity();
  if (::getsockname(fd, addr.Addr(), &len) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "getsockname"));
  }
  auto ep = addr.ToEndpoint(len);
  if (!ep) return std::unexpected(base::Error("getsockname: no IP address"));
  return ep->Port();
}

int RunPeer(std::string_view mode) {
  Counters counters;
  if (mode == "quic" || mode == "quic-metrics" || mode == "quic-idle") {
    return RunQuic(mode != "quic-idle", mode == "quic-metrics", counters);
  }
  if (mode == "udp-sink" || mode == "udp-gro" || mode == "udp-echo") return RunUdp(mode, counters);
  if (mode == "udp-echo-hand-off") return RunHandOffEcho();
  return Fail(fmt::format("unknown peer mode {}", mode));
}

}  // namespace e2e::bench
