/*
 * Checks that the session options take effect in a real handshake. Each side is made by applying
 * options to a plain Transport, then the two sides run over a socket pair with the responder on a
 * task. A recording handler shows which extensions crossed and can also refuse them. The last test
 * needs no connection and checks only how a list of options is applied.
 */
#include "p2p-stack/p2p/security/noise/session_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::noise {
namespace {

using network::testing::SocketConnPair;
using ::testing::HasSubstr;

// Both sides list the same multiplexer, so a session that used the list would agree on it; this
// gives the check for an empty multiplexer its meaning.
std::shared_ptr<Transport> NewTransport() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  auto t = New(kID, pair->priv, {"/yamux/1.0.0"});
  EXPECT_TRUE(t.has_value());
  return *t;
}

std::shared_ptr<SessionTransport> WithOptions(Transport& t, std::vector<SessionOption> options) {
  auto st = t.WithSessionOptions(options);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return *st;
}

// Records what the peer sent and answers with certificate hashes of its own.
class CertHashHandler final : public EarlyDataHandler {
 public:
  explicit CertHashHandler(std::string hash) : hash_(std::move(hash)) {}
  base::Result<void> Received(const base::Context&, network::RawConn&,
                              const pb::NoiseExtensions* extensions) override {
    // A null pointer stands for a peer that sent no extensions; received_ then keeps what it held
    // before.
    got_extensions_ = extensions != nullptr;
    if (extensions != nullptr) {
      // Replaces the earlier list, so a handler used in several handshakes holds only the latest
      // hashes.
      received_.assign(extensions->webtransport_certhashes().begin(),
                       extensions->webtransport_certhashes().end());
    }
    // Refuses only after recording, so a test can still look at what the peer sent.
    if (refuse_) return std::unexpected(base::Error("certificate hash not accepted"));
    return {};
  }
  std::optional<pb::NoiseExtensions> Send(const base::Context&, network::RawConn&,
                                          const peer::ID&) override {
    pb::NoiseExtensions ext;
    ext.add_webtransport_certhashes(hash_);
    return ext;
  }

  std::string hash_;
  bool refuse_ = false;
  bool got_extensions_ = false;
  std::vector<std::string> received_;
};

// As long as a side has not reported, its result is the error "unset", so it cannot pass for a
// success.
struct Outcome {
  base::Result<std::shared_ptr<network::SecureConn>> client = std::unexpected(base::Error("unset"));
  base::Result<std::shared_ptr<network::SecureConn>> server = std::unexpected(base::Error("unset"));
};

Outcome Handshake(network::SecureTransport& initiator, network::SecureTransport& responder,
                  const peer::ID& dial, const peer::ID& expect_inbound = {}) {
  auto [a, b] = SocketConnPair();
  // Declared outside the inner scope so that it outlives the task, which writes the server's
  // result into it.
  Outcome out;
  {
    base::Task server([&, b = b](const base::Context&) {
      out.server = responder.SecureInbound(base::Background(), b, expect_inbound);
    });
    out.client = initiator.SecureOutbound(base::Background(), a, dial);
    // Closing a ends the responder's pending read; otherwise the task would wait for a message
    // that never comes.
    if (!out.client) (void)a->Close();
  }
  return out;
}

TEST(NoiseSessionTransportTest, CarriesTheSessionsOwnExtensionsAndNoMultiplexer) {
  auto ti = NewTransport();
  auto tr = NewTransport();
  auto init_handler = std::make_shared<CertHashHandler>("init-hash");
  auto resp_handler = std::make_shared<CertHashHandler>("resp-hash");
  const base::Bytes prologue = {'w', 't'};
  // Each side fills only the handler slot of its own role and leaves the other null. Both use the
  // same prologue, since the handshake fails when they differ.
  auto si = WithOptions(*ti, {Prologue(prologue), EarlyData(init_handler, nullptr)});
  auto sr = WithOptions(*tr, {Prologue(prologue), EarlyData(nullptr, resp_handler)});
  EXPECT_EQ(si->ID(), "/noise");
  Outcome out = Handshake(*si, *sr, tr->LocalID());
  ASSERT_TRUE(out.client.has_value()) << out.client.error().Message();
  ASSERT_TRUE(out.server.has_value()) << out.server.error().Message();
  // The hashes cross over: what the responder's handler sends is recorded by the initiator's
  // handler, and the reverse.
  EXPECT_EQ(init_handler->received_, std::vector<std::string>{"resp-hash"});
  EXPECT_EQ(resp_handler->received_, std::vector<std::string>{"init-hash"});
  EXPECT_EQ((*out.client)->ConnState().StreamMultiplexer, "");
  EXPECT_FALSE((*out.server)->ConnState().UsedEarlyMuxerNegotiation);
}

TEST(NoiseSessionTransportTest, OptionsChangeTheHandshake) {
  auto ti = NewTransport();
  auto tr = NewTransport();
  auto refusing = std::make_shared<CertHashHandler>("h");
  refusing->refuse_ = true;
  struct Case {
    const char* name;
    std::vector<SessionOption> initiator;
    std::vector<SessionOption> responder;
    peer::ID dial;
    const char* client_error;  // nullptr: success
  };
  // The first message is sent before there is any key, so differing prologues go unnoticed until
  // the initiator opens the encrypted part of the second one. The prologue is part of the
  // handshake hash that authenticates it, so the tag does not match.
  const Case cases[] = {
      {"prologues differ",
       {Prologue({'a'})},
       {Prologue({'b'})},
       tr->LocalID(),
       "message authentication failed"},
      {"peer check disabled, no peer named", {DisablePeerIDCheck()}, {}, {}, nullptr},
      {"peer check on, no peer named", {}, {}, {}, "peer id mismatch"},
      {"initiator handler refuses",
       {EarlyData(refusing, nullptr)},
       {},
       tr->LocalID(),
       "certificate hash not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New session transports for each case keep one case's options out of the next, while the
    // identities of ti and tr stay the same.
    auto si = WithOptions(*ti, c.initiator);
    auto sr = WithOptions(*tr, c.responder);
    Outcome out = Handshake(*si, *sr, c.dial);
    if (c.client_error == nullptr) {
      ASSERT_TRUE(out.client.has_value()) << out.client.error().Message();
      // No peer was named and the check was off, yet the session must still report the identity
      // that the responder proved.
      EXPECT_EQ((*out.client)->RemotePeer(), tr->LocalID());
      continue;
    }
    ASSERT_FALSE(out.client.has_value());
    EXPECT_THAT(out.client.error().Message(), HasSubstr(c.client_error));
    // In each failing case the initiator gives up before its last message, so the responder cannot
    // finish either.
    EXPECT_FALSE(out.server.has_value());
  }
}

TEST(NoiseSessionTransportTest, TheFirstFailingOptionWins) {
  auto t = NewTransport();
  int applied = 0;
  const SessionOption counting = [&](SessionTransport&) -> base::Result<void> {
    ++applied;
    return {};
  };
  const SessionOption failing = [](SessionTransport&) -> base::Result<void> {
    return std::unexpected(base::Error("bad option"));
  };
  // The first option runs, the second fails and the third must not run, which leaves the count at
  // 1. A count of 2 would mean that the list went on after the failure.
  auto st = t->WithSessionOptions({counting, failing, counting});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "bad option");
  EXPECT_EQ(applied, 1);
}

}  // namespace
}  // namespace p2p::noise
