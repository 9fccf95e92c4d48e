// Feeds what a peer presents to prove who it is: certificates to PubKeyFromRawCerts, and framed
// Exchange messages to the plaintext channel's reader. Besides not crashing, a certificate that
// passes must name a key a peer ID derives from, and a frame must never exceed its bound.
#include <cstdio>
#include <cstdlib>

#include "base/task.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/core/sec/insecure/insecure.h"
#include "p2p-stack/p2p/security/tls/crypto.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

void Certificate(base::ByteSpan input) {
  auto key = p2p::tls::PubKeyFromRawCerts({base::Bytes(input.begin(), input.end())});
  if (key) Require(p2p::peer::IDFromPublicKey(**key).has_value(), "accepted key has no peer ID");
}

void ExchangeFrame(base::ByteSpan input) {
  auto [a, b] = p2p::network::testing::SocketConnPair();
  {
    base::Task writer([&, b = b](const base::Context&) {
      (void)b->Write(input);
      (void)b->Close();
    });
    auto frame = p2p::insecure::ReadFrame(*a);
    if (frame) {
      Require(frame->Len() <= p2p::insecure::kMaxMessageSize, "frame beyond its bound");
      (void)p2p::insecure::ParseExchange(frame->Data());
      (void)frame->Release();
    }
    // The writer may block on a full socket: closing our end frees it.
    (void)a->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::ByteSpan input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Certificate(input);
  } else {
    ExchangeFrame(input);
  }
  return 0;
}
