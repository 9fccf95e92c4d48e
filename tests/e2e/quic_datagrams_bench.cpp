// Datagram and stream figures of a swarm connection over QUIC on loopback, against the peer
// program in a second process: one-way throughput of 1200-byte datagrams as the peer received
// them, and round trips of 64-byte datagram and stream echoes (p50 and p99 in microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/full_io.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"
#include "tests/e2e/bench_percentiles.h"
#include "tests/e2e/peer_process.h"

namespace p2p {
namespace {
using namespace std::chrono_literals;
using e2e::ReportPercentiles;

// One connection to a peer process of its own: each benchmark starts on a fresh connection, so
// that nothing of an earlier case (echoes still in flight, a grown window) reaches it.
struct Link {
  Link() {
    auto key = crypto::GenerateEd25519Key(crypto::SecureRandom)->priv;
    const peer::ID id = *peer::IDFromPrivateKey(*key);
    swarm = *swarm::NewSwarm(id, peers, *bus);
    auto t = quic::NewTransport(key, sockets, {}, nullptr, nullptr, {quic::WithDatagrams(true)});
    if (!t || !swarm->AddTransport(*t)) std::abort();
    peer = *e2e::PeerProcess::Start(ZERLA_P2P_PEER, {"listen"});
    const peer::ID remote = *peer::Decode(peer->PeerID());
    peers->AddAddr(remote, *multiaddr::Multiaddr::Parse(peer->Address()), base::hours(1));
    conn = *swarm->DialPeer(base::WithTimeout(base::Background(), 30s).first, remote);
    datagrams = dynamic_cast<network::DatagramConn*>(conn.get());
    stream = *conn->NewStream(base::WithTimeout(base::Background(), 30s).first);
  }
  ~Link() {
    (void)swarm->Close();
    (void)sockets->Close();
  }

  // The number of datagrams the peer has received so far; -1 when it does not answer.
  int64_t PeerReceived() {
    if (!peer->Command("datagrams")) return -1;
    auto line = peer->WaitFor("datagrams ", 30s);
    if (!line) return -1;
    return std::stoll(line->substr(std::string_view("datagrams ").size()));
  }

  std::shared_ptr<event::Bus> bus = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peers = pstoremem::NewPeerstore().value();
  std::shared_ptr<quicreuse::ConnManager> sockets = quicreuse::testing::NewTestConnManager();
  std::shared_ptr<swarm::Swarm> swarm;
  std::unique_ptr<e2e::PeerProcess> peer;
  std::shared_ptr<network::Conn> conn;
  network::DatagramConn* datagrams = nullptr;
  std::shared_ptr<network::Stream> stream;
};

// Each iteration queues a burst of datagrams and lasts until the peer's count of received ones
// stops growing; the figures count what the peer received, not what was queued.
void BM_DatagramThroughput1200(benchmark::State& state) {
  constexpr int kBurst = 50000;
  Link link;
  // The peer echoes every datagram; the echoes are drained so that they do not fill the
  // receive queue.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread drain([&, ctx = ctx] {
    while (link.datagrams->ReceiveDatagram(ctx)) {
    }
  });
  const base::Bytes payload(1200, 0xab);
  int64_t queued = 0;
  int64_t delivered = 0;
  for (auto _ : state) {
    const int64_t before = link.PeerReceived();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      if (link.datagrams->SendDatagram(payload)) ++queued;
    }
    int64_t count = link.PeerReceived();
    auto last_growth = std::chrono::steady_clock::now();
    for (int64_t last = -1; count != last;) {
      last = count;
      std::this_thread::sleep_for(20ms);
      count = link.PeerReceived();
      if (count != last) last_growth = std::chrono::steady_clock::now();
    }
    state.SetIterationTime(std::chrono::duration<double>(last_growth - start).count());
    delivered += count - before;
  }
  cancel();
  drain.join();
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * static_cast<int64_t>(payload.size()));
  state.counters["delivered_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["delivered_fraction"] =
      queued == 0 ? 0.0 : static_cast<double>(delivered) / static_cast<double>(queued);
  state.counters["queued_fraction"] =
      static_cast<double>(queued) / static_cast<double>(kBurst * state.iterations());
}
BENCHMARK(BM_DatagramThroughput1200)->Iterations(3)->UseManualTime();

void BM_DatagramRoundTrip64(benchmark::State& state) {
  Link link;
  std::vector<double> micros;
  uint64_t seq = 0;
  base::Bytes payload(64, 0);
  for (auto _ : state) {
    ++seq;
    std::memcpy(payload.data(), &seq, sizeof seq);
    const auto start = std::chrono::steady_clock::now();
    if (!link.datagrams->SendDatagram(payload)) continue;
    // Echoes of earlier runs may still arrive; only this round's counts.
    for (;;) {
      auto got = link.datagrams->ReceiveDatagram(base::WithTimeout(base::Background(), 1s).first);
      if (!got) break;
      if (*got == payload) {
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        break;
      }
    }
  }
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_DatagramRoundTrip64)->UseRealTime();

void BM_StreamRoundTrip64(benchmark::State& state) {
  Link link;
  std::vector<double> micros;
  const base::Bytes payload(64, 0x5a);
  base::Bytes got(64);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto moved = base::WriteFull(*link.stream, payload);
    if (moved) moved = base::ReadFull(*link.stream, got);
    if (!moved) {
      state.SkipWithError(moved.error().Message().c_str());
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_StreamRoundTrip64)->UseRealTime();

}  // namespace
}  // namespace p2p

BENCHMARK_MAIN();
