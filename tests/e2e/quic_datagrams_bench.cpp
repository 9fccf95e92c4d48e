// Datagram and stream figures of a swarm connection over QUIC on loopback, against the peer
// program in a second process: one-way throughput of 1200-byte datagrams and round trips of
// 64-byte datagram and stream echoes (p50 and p99 in microseconds).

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
#include "tests/e2e/peer_process.h"

namespace p2p {
namespace {
using namespace std::chrono_literals;

// One connection to one peer process, shared by every benchmark of the run.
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

  std::shared_ptr<event::Bus> bus = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peers = pstoremem::NewPeerstore().value();
  std::shared_ptr<quicreuse::ConnManager> sockets = quicreuse::testing::NewTestConnManager();
  std::shared_ptr<swarm::Swarm> swarm;
  std::unique_ptr<e2e::PeerProcess> peer;
  std::shared_ptr<network::Conn> conn;
  network::DatagramConn* datagrams = nullptr;
  std::shared_ptr<network::Stream> stream;
};

Link& TheLink() {
  static Link link;
  return link;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_DatagramThroughput1200(benchmark::State& state) {
  Link& link = TheLink();
  // The echoes are drained so that they do not fill the receive queue; their count shows how
  // many of the sent datagrams made it.
  std::atomic<int64_t> echoed = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread drain([&, ctx = ctx] {
    while (link.datagrams->ReceiveDatagram(ctx)) ++echoed;
  });
  const base::Bytes payload(1200, 0xab);
  int64_t sent = 0;
  for (auto _ : state) {
    if (link.datagrams->SendDatagram(payload)) ++sent;
  }
  cancel();
  drain.join();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(payload.size()));
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["echoed_fraction"] =
      sent == 0 ? 0.0 : static_cast<double>(echoed.load()) / static_cast<double>(sent);
}
BENCHMARK(BM_DatagramThroughput1200)->UseRealTime();

void BM_DatagramRoundTrip64(benchmark::State& state) {
  Link& link = TheLink();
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
  Link& link = TheLink();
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
