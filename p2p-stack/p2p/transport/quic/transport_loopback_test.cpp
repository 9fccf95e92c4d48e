// The transport over real QUIC sockets on loopback.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/full_io.h"
#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;
// A socket manager whose server-side connections report a finished handshake: a test can wait
// until a handshake is through on the listening side too.
struct ReportingSockets {
  ReportingSockets() {
    quicreuse::TracerFactories make;
    make.Metrics = [this](base::metrics::Registerer&, ::quic::protocol::Perspective p,
                          base::Clock&) {
      auto tracer = std::make_shared<::quic::logging::ConnectionTracer>();
      if (p == ::quic::protocol::Perspective::kServer) {
        tracer->DroppedEncryptionLevel = [this](::quic::protocol::EncryptionLevel level) {
          if (level == ::quic::protocol::EncryptionLevel::kHandshake) (void)passed.TryPush(true);
        };
      }
      return tracer;
    };
    sockets = quicreuse::testing::NewTestConnManager(
        {quicreuse::EnableMetrics(&registry), quicreuse::withTracerFactories(std::move(make))});
  }

  base::metrics::Registerer registry;
  base::Chan<bool> passed{16};
  std::shared_ptr<quicreuse::ConnManager> sockets;
};

struct Node {
  explicit Node(std::shared_ptr<quicreuse::ConnManager> sockets)
      : key(crypto::GenerateEd25519Key(crypto::SecureRandom)->priv),
        id(*peer::IDFromPrivateKey(*key)),
        t(*NewTransport(key, std::move(sockets), {}, nullptr, nullptr)) {}
  crypto::PrivKeyPtr key;
  peer::ID id;
  std::shared_ptr<transport> t;
};

// Two identities dial from one UDP socket, and the listener accepts only once both handshakes
// are through on its side: each connection must still be credited with its own handshake's key.
TEST(QUICTransportLoopbackTest, TwoHandshakesFromOneSocketEachGetTheirOwnKey) {
  ReportingSockets server_sockets;
  Node server(server_sockets.sockets);
  auto l = server.t->Listen(*multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);

  auto client_sockets = quicreuse::testing::NewTestConnManager();
  std::vector<std::shared_ptr<network::CapableConn>> dialled;
  for (int i = 0; i < 2; ++i) {
    auto c = Node(client_sockets).t->Dial(ctx, (*l)->Multiaddr(), server.id);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    dialled.push_back(*c);
  }
  ASSERT_EQ(dialled[0]->LocalMultiaddr(), dialled[1]->LocalMultiaddr());
  ASSERT_NE(dialled[0]->LocalPeer(), dialled[1]->LocalPeer());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(server_sockets.passed.Pop(ctx).has_value());
  // Each connection says whose it is in its first stream.
  const size_t id_size = dialled[0]->LocalPeer().String().size();
  for (const auto& c : dialled) {
    auto s = c->OpenStream(ctx);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    const std::string id = c->LocalPeer().String();
    ASSERT_TRUE(
        base::WriteFull(**s, base::ByteSpan(reinterpret_cast<const uint8_t*>(id.data()), id.size()))
            .has_value());
    ASSERT_TRUE((*s)->CloseWrite().has_value());
  }

  std::vector<std::pair<std::string, std::string>> accepted;  // proven peer, the peer it says
  {
    base::Task acceptor([&](const base::Context&) {
      for (int i = 0; i < 2; ++i) {
        auto c = (*l)->Accept();
        if (!c) return;
        auto s = (*c)->AcceptStream();
        if (!s) return;
        std::string said(id_size, '\0');
        if (!base::ReadFull(**s, std::span(reinterpret_cast<uint8_t*>(said.data()), said.size()))) {
          return;
        }
        accepted.emplace_back((*c)->RemotePeer().String(), said);
      }
    });
    // A connection dropped for want of a key leaves Accept waiting.
    if (!acceptor.WaitFor(10s)) {
      (void)(*l)->Close();
      for (const auto& c : dialled) (void)c->Close();
    }
  }
  ASSERT_EQ(accepted.size(), 2u);
  for (const auto& [proven, said] : accepted) EXPECT_EQ(proven, said);
  EXPECT_NE(accepted[0].first, accepted[1].first);

  for (const auto& c : dialled) (void)c->Close();
  (void)(*l)->Close();
  (void)client_sockets->Close();
  (void)server_sockets.sockets->Close();
}

}  // namespace
}  // namespace p2p::quic
