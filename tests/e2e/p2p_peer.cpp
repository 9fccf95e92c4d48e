// zerla_p2p_peer: one peer-to-peer node with the QUIC transport and datagrams on, for tests and
// benchmarks that need a second process. It echoes every inbound stream and every datagram and
// reports what it sees, one line each, on stdout:
//   "<peer ID> <listen address>"           once, first
//   "connected <peer ID> <transport>"       per new connection
//   "disconnected <peer ID>"                per closed connection
//   "stream-error <error text>"             when an echoed stream fails
// Commands on stdin, one a line: "close <code>" closes every connection with that code;
// "datagrams" answers "datagrams <count>", the number of datagrams received so far. End of stdin
// ends the program.
//
//   zerla_p2p_peer listen
//   zerla_p2p_peer dial <peer ID> <address>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/full_io.h"
#include "base/random.h"
#include "base/sync.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"
#include "quic/quicvarint/io.h"

namespace p2p {
namespace {

base::Mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void EchoStream(const std::shared_ptr<network::Stream>& s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = s->Read(buf);
    if (!n) {
      // A clean end of the peer's side ends the echo with ours.
      if (!n.error().Is(::quic::quicvarint::ErrEOF())) Say("stream-error " + n.error().Message());
      (void)s->Close();
      return;
    }
    if (auto w = base::WriteFull(*s, std::span<const uint8_t>(buf.data(), *n)); !w) {
      Say("stream-error " + w.error().Message());
      (void)s->Reset();
      return;
    }
  }
}

// Datagrams received on all connections, for the "datagrams" command.
std::atomic<int64_t> datagrams_received = 0;

void EchoDatagrams(const std::shared_ptr<network::Conn>& c) {
  auto* d = dynamic_cast<network::DatagramConn*>(c.get());
  if (d == nullptr) return;
  for (;;) {
    auto msg = d->ReceiveDatagram(base::Background());
    if (!msg) return;
    ++datagrams_received;
    // A datagram that cannot go back is lost, as datagrams may be.
    (void)d->SendDatagram(*msg);
  }
}

int Fail(const std::string& what) {
  std::fputs((what + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "listen" && argc == 2) && !(mode == "dial" && argc == 4)) {
    return Fail("usage: zerla_p2p_peer listen | dial <peer ID> <address>");
  }
  auto key = crypto::GenerateEd25519Key(crypto::SecureRandom);
  if (!key) return Fail(key.error().Message());
  auto id = peer::IDFromPrivateKey(*key->priv);
  if (!id) return Fail(id.error().Message());

  auto bus = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peers = pstoremem::NewPeerstore().value();
  auto swarm = swarm::NewSwarm(*id, peers, *bus);
  if (!swarm) return Fail(swarm.error().Message());
  ::quic::StatelessResetKey reset_key;
  ::quic::handshake::TokenProtectorKey token_key;
  base::SecureRandom(reset_key);
  base::SecureRandom(token_key);
  auto sockets = quicreuse::NewConnManager(reset_key, token_key);
  if (!sockets) return Fail(sockets.error().Message());
  auto transport =
      quic::NewTransport(key->priv, *sockets, {}, nullptr, nullptr, {quic::WithDatagrams(true)});
  if (!transport) return Fail(transport.error().Message());
  if (auto r = (*swarm)->AddTransport(*transport); !r) return Fail(r.error().Message());

  base::Mutex threads_mu;
  std::vector<std::thread> threads;
  auto spawn = [&](std::function<void()> fn) {
    std::lock_guard lock(threads_mu);
    threads.emplace_back(std::move(fn));
  };
  (*swarm)->SetStreamHandler(
      [&](std::shared_ptr<network::Stream> s) { spawn([s] { EchoStream(s); }); });
  auto notifiee = std::make_shared<network::NotifyBundle>();
  notifiee->ConnectedF = [&](network::Network&, const std::shared_ptr<network::Conn>& c) {
    Say(fmt::format("connected {} {}", c->RemotePeer().String(), c->ConnState().Transport));
    spawn([c] { EchoDatagrams(c); });
  };
  notifiee->DisconnectedF = [](network::Network&, const std::shared_ptr<network::Conn>& c) {
    Say("disconnected " + c->RemotePeer().String());
  };
  (*swarm)->Notify(notifiee);

  const auto listen_addr = multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1").value();
  if (auto r = (*swarm)->Listen(std::span(&listen_addr, 1)); !r) return Fail(r.error().Message());
  const auto addrs = (*swarm)->ListenAddresses();
  if (addrs.empty()) return Fail("no listen address");
  Say(id->String() + " " + addrs.front().String());

  if (mode == "dial") {
    auto remote = peer::Decode(argv[2]);
    if (!remote) return Fail(remote.error().Message());
    auto raddr = multiaddr::Multiaddr::Parse(argv[3]);
    if (!raddr) return Fail(raddr.error().Message());
    peers->AddAddr(*remote, *raddr, peerstore::kPermanentAddrTTL);
    if (auto c = (*swarm)->DialPeer(base::Background(), *remote); !c) {
      return Fail(c.error().Message());
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    unsigned long long code = 0;
    if (std::sscanf(line.c_str(), "close %lli", &code) == 1) {
      for (const auto& c : (*swarm)->Conns()) {
        (void)c->CloseWithError(static_cast<network::ConnErrorCode>(code));
      }
    } else if (line == "datagrams") {
      Say(fmt::format("datagrams {}", datagrams_received.load()));
    } else {
      Say("unknown command " + line);
    }
  }
  (void)(*swarm)->Close();
  (void)(*sockets)->Close();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_mu);
    done.swap(threads);
  }
  for (std::thread& t : done) t.join();
  return 0;
}

}  // namespace p2p

int main(int argc, char** argv) { return p2p::Run(argc, argv); }
