// Bulk figures of the user-space stack, in a namespace the benchmark makes (root): 256 MiB each
// way at once between the stack and a kernel socket through the pump and a TUN device, between
// two instances joined in memory by the same pump, and, for reference, kernel TCP between two
// TUN devices in two namespaces joined by that pump. Counters: Mbit/s of both ways together,
// the process's CPU seconds per GB moved, and retransmissions (the stack's, or the kernel's).
// Figures only; nothing here passes or fails on a number.

#include <benchmark/benchmark.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/netns.h"
#include "internal/dataPlane/forwarding/packet_device.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/tcpip/stack.h"
#include "internal/tcpip/testing/kernel_peer.h"
#include "internal/tcpip/testing/pump.h"
#include "internal/tcpip/testing/transfer.h"

namespace zerla::tcpip {
namespace {

// 268,435,456 bytes each way, so a full run moves 536,870,912.
constexpr size_t kSize = 256 * 1024 * 1024;
constexpr uint16_t kPort = 5201;

// This clock adds up every thread of the process, so the pump and stack tasks are counted along
// with the readers and writers.
double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A fixed moment ten minutes from the call, so a stalled transfer fails instead of hanging the
// benchmark.
base::Time Far() { return base::RealClock().Now() + base::seconds(600); }

// One end of a connection as the transfer sees it.
struct End {
  std::function<base::Result<uint64_t>(size_t, uint64_t)> write;  // then finish writing
  std::function<base::Result<uint64_t>(size_t&)> read;
};

End StackEnd(Conn& c) {
  // The callbacks keep a reference to the connection, which must therefore outlive the End and the
  // tasks that run it.
  return {[&c](size_t size, uint64_t seed) {
            // The hash is kept while the sending half is closed. That happens after a failed write
            // too, because the far reader returns only at the end of the stream; the other
            // direction stays open.
            auto h = testing::WritePattern(c, size, seed, Far());
            (void)c.CloseWrite();
            return h;
          },
          [&c](size_t& size) { return testing::ReadAll(c, size, Far()); }};
}

End KernelEnd(int fd) {
  // The descriptor is borrowed: the caller's UniqueFd has to stay open until Move returns.
  return {[fd](size_t size, uint64_t seed) {
            auto h = testing::WritePatternFd(fd, size, seed);
            ::shutdown(fd, SHUT_WR);
            return h;
          },
          [fd](size_t& size) { return testing::ReadAllFd(fd, size); }};
}

// Both ways at once; false (and a skip message) when a byte went missing.
bool Move(benchmark::State& state, End a, End b) {
  // Declared outside the block below, since the tasks write to them until they are joined at its
  // end.
  base::Result<uint64_t> a_sent = 0, b_sent = 0, a_got = 0, b_got = 0;
  size_t a_size = 0, b_size = 0;
  const double cpu0 = CpuSeconds();
  const auto t0 = base::RealClock().Now();
  {
    // Each direction needs its reader running beside its writer, because buffers far smaller than
    // 256 MiB would otherwise fill and block the writer. The callbacks ignore their context, so
    // leaving the block waits for the complete transfers.
    base::Task aw([&](const base::Context&) { a_sent = a.write(kSize, 1); });
    // A different seed from the other direction, so an end that got its own data back would fail
    // the comparison.
    base::Task bw([&](const base::Context&) { b_sent = b.write(kSize, 2); });
    base::Task ar([&](const base::Context&) { a_got = a.read(a_size); });
    base::Task br([&](const base::Context&) { b_got = b.read(b_size); });
  }
  const double seconds = std::chrono::duration<double>(base::RealClock().Now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  // Compared crosswise: what one end read against what the other wrote. The results are checked
  // for errors first, as a failed one has no hash to dereference.
  if (!a_sent || !b_sent || !a_got || !b_got || *a_got != *b_sent || *b_got != *a_sent) {
    state.SkipWithError("the transfer lost or changed bytes");
    return false;
  }
  // Only the transfer is timed; building namespaces, devices and connections stays outside.
  state.SetIterationTime(seconds);
  const double bytes = double(a_size + b_size);
  // For 536,870,912 bytes in 2 seconds this gives about 2147 Mbit/s; 4 CPU seconds over the same
  // bytes give about 7.45 per GB.
  state.counters["Mbit/s"] = bytes * 8 / seconds / 1e6;
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
  return true;
}

void BM_UserspaceTcpStackToKernel(benchmark::State& state) {
  for (auto _ : state) {
    // Made anew in each iteration, so the retransmission count read at the end belongs to this
    // transfer alone.
    testing::KernelPeer peer;
    if (!peer.Ready()) {
      state.SkipWithError(peer.Error().c_str());
      return;
    }
    // Must come before Dial, whose SYN reaches the kernel only through the pump.
    peer.StartPump();
    // Listening comes first so that the SYN finds an open port. The kernel completes the handshake
    // from its backlog, which lets Dial return before anything calls accept.
    auto listener = peer.KernelListen(kPort);
    auto conn = peer.stack().Dial(base::Background(), testing::kKernelAddress, kPort, Far());
    if (!listener || !conn) {
      state.SkipWithError("no connection");
      return;
    }
    auto kernel = testing::KernelAccept(listener->get());
    if (!kernel) {
      state.SkipWithError("no connection");
      return;
    }
    if (!Move(state, StackEnd(**conn), KernelEnd(kernel->get()))) return;
    state.counters["retransmits"] = double(peer.stack().GetStats().retransmits);
  }
}

void BM_UserspaceTcpTwoInstances(benchmark::State& state) {
  for (auto _ : state) {
    Options options;
    options.local_addresses = {"10.0.0.1"};
    auto a = Stack::Create(options);
    options.local_addresses = {"10.0.0.2"};
    auto b = Stack::Create(options);
    if (!a || !b) {
      state.SkipWithError("no stack");
      return;
    }
    // Declared after both stacks, so it is destroyed first and its tasks never outlive the devices
    // they read.
    testing::Pump pump(**a, **b);
    auto listener = (*b)->Listen("", kPort);
    auto client = (*a)->Dial(base::Background(), "10.0.0.2", kPort, Far());
    if (!listener || !client) {
      state.SkipWithError("no connection");
      return;
    }
    auto server = (*listener)->Accept(base::Background());
    if (!server) {
      state.SkipWithError("no connection");
      return;
    }
    if (!Move(state, StackEnd(**client), StackEnd(**server))) return;
    // Both ends send data, so either stack may have retransmitted.
    state.counters["retransmits"] =
        double((*a)->GetStats().retransmits + (*b)->GetStats().retransmits);
  }
}

// Kernel TCP between two TUN devices, one per namespace, joined by the same pump.
void BM_UserspaceTcpKernelReference(benchmark::State& state) {
  for (auto _ : state) {
    base::testing::NetnsFixture netns;
    std::optional<tun::TUN> tuns[2];
    std::string names[2];
    // Both addresses lie in the same /10, so each kernel sees the other as directly reachable
    // through its TUN device and no route has to be added.
    const char* cidrs[2] = {"100.64.0.1/10", "100.64.0.2/10"};
    for (int i = 0; i < 2; ++i) {
      auto ns = netns.AddNamespace(i == 0 ? "tcpref-a" : "tcpref-b");
      if (!ns) {
        state.SkipWithError(ns.error().Message().c_str());
        return;
      }
      names[i] = *ns;
      (void)netns.Run(names[i], [&] {
        std::vector<tun::Option> opts{tun::WithMTU(1280), tun::WithAddress(cidrs[i])};
        auto made = tun::New(testing::kTunName, opts);
        // Stored only once the device is up. An empty slot therefore stands for a failure at any
        // step, including a Run that never called this, and one check below covers them all.
        if (made.tun && made.result && made.tun->Up()) tuns[i] = std::move(made.tun);
      });
      if (!tuns[i]) {
        state.SkipWithError("no TUN device");
        return;
      }
    }
    auto dev_a = forwarding::TunPacketDevice(tuns[0]->Iface.Fd());
    auto dev_b = forwarding::TunPacketDevice(tuns[1]->Iface.Fd());
    // Joins the two namespaces, which have no other link; it has to run before the connect below.
    testing::Pump pump(*dev_a, *dev_b);
    // Filled inside the namespaces and used outside them: a socket keeps the namespace it was
    // created in.
    base::UniqueFd listener, client;
    (void)netns.Run(names[1], [&] {
      listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{
          .sin_family = AF_INET, .sin_port = htons(kPort), .sin_addr = {}, .sin_zero = {}};
      ::inet_pton(AF_INET, "100.64.0.2", &addr.sin_addr);
      // A failed bind or listen empties the descriptor, so that the test after both callbacks sees
      // it.
      if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
          ::listen(listener.get(), 1) != 0) {
        listener.reset();
      }
    });
    (void)netns.Run(names[0], [&] {
      client = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{
          .sin_family = AF_INET, .sin_port = htons(kPort), .sin_addr = {}, .sin_zero = {}};
      ::inet_pton(AF_INET, "100.64.0.2", &addr.sin_addr);
      // Succeeds without a waiting accept, since the listener's backlog holds the one connection.
      if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        client.reset();
      }
    });
    if (!listener || !client) {
      state.SkipWithError("no kernel connection");
      return;
    }
    // Takes the connection from the backlog, waiting at most for the last ACK of the handshake.
    base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!Move(state, KernelEnd(client.get()), KernelEnd(server.get()))) return;
    tcp_info info{};
    socklen_t len = sizeof(info);
    ::getsockopt(client.get(), IPPROTO_TCP, TCP_INFO, &info, &len);
    // Saved before the second call overwrites info. Each socket counts only what it resent itself,
    // so 3 on the client and 4 on the server are reported as 7.
    uint32_t retrans = info.tcpi_total_retrans;
    ::getsockopt(server.get(), IPPROTO_TCP, TCP_INFO, &info, &len);
    state.counters["retransmits"] = double(retrans + info.tcpi_total_retrans);
  }
}

// One iteration is one full transfer with its own set-up. UseManualTime makes the library report
// the time that Move sets instead of timing the loop body.
BENCHMARK(BM_UserspaceTcpStackToKernel)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UserspaceTcpTwoInstances)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UserspaceTcpKernelReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zerla::tcpip
