// Feeds peer input to the Noise channel: raw bytes to a responder's handshake, well-encrypted but
// arbitrary payloads in the initiator's last message, and arbitrary frames to an established
// session. Besides not crashing, a handshake must never succeed on input no real peer made.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/security/noise/testing/manual_peer.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace {

namespace noise = p2p::noise;
using p2p::network::testing::SocketConnPair;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

std::shared_ptr<noise::Transport> NewTransport() {
  auto pair = p2p::crypto::GenerateEd25519Key(p2p::crypto::SecureRandom);
  auto t = noise::New(noise::kID, pair->priv, {"/yamux/1.0.0"});
  Require(t.has_value(), "transport");
  return *t;
}

void RawHandshakeBytes(noise::Transport& t, base::ByteSpan input) {
  auto [a, b] = SocketConnPair();
  (void)b->Write(input);
  (void)b->Close();
  auto got = t.SecureInbound(base::Background(), a, {});
  Require(!got.has_value(), "handshake accepted raw bytes");
}

void ArbitraryFinalPayload(noise::Transport& t, base::ByteSpan input) {
  auto [a, b] = SocketConnPair();
  base::Result<std::shared_ptr<p2p::network::SecureConn>> got =
      std::unexpected(base::Error("unset"));
  {
    base::Task responder(
        [&, a = a](const base::Context&) { got = t.SecureInbound(base::Background(), a, {}); });
    noise::testing::ManualPeer peer(/*initiator=*/true, b);
    if (peer.Send({}) && peer.Receive()) (void)peer.Send(input);
    (void)b->Close();
  }
  // No payload without a signature over the peer's static key can pass.
  Require(!got.has_value(), "handshake accepted an unsigned payload");
}

void ArbitraryTransportFrames(base::ByteSpan input) {
  auto [a, b] = SocketConnPair();
  auto client = NewTransport();
  auto server = NewTransport();
  base::Result<std::shared_ptr<p2p::network::SecureConn>> accepted =
      std::unexpected(base::Error("unset"));
  {
    base::Task task([&, b = b](const base::Context&) {
      accepted = server->SecureInbound(base::Background(), b, {});
    });
    auto dialled = client->SecureOutbound(base::Background(), a, server->LocalID());
    Require(dialled.has_value(), "handshake between two transports");
  }
  Require(accepted.has_value(), "inbound handshake");
  (void)a->Write(input);
  (void)a->Close();
  uint8_t buf[300];
  // Varying buffer sizes reach both the in-place and the queued read path.
  for (size_t i = 0;; ++i) {
    auto n = (*accepted)->Read(std::span<uint8_t>(buf, 1 + (i * 37) % sizeof buf));
    if (!n || *n == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto transport = [] {
    p2p::log::SetLevel("canonical-log", p2p::log::Level::kFatal);
    return NewTransport();
  }();
  if (size == 0) return 0;
  const base::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      RawHandshakeBytes(*transport, input);
      break;
    case 1:
      ArbitraryFinalPayload(*transport, input);
      break;
    default:
      ArbitraryTransportFrames(input);
      break;
  }
  return 0;
}
