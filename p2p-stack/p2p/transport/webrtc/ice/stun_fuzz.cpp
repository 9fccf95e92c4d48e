// Decodes arbitrary bytes as a STUN message, as any datagram from the network may be. Besides
// not crashing: the checks run on whatever decodes, and a decoded message written again decodes
// to the same attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p-stack/p2p/transport/webrtc/ice/checks.h"
#include "p2p-stack/p2p/transport/webrtc/ice/stun.h"

namespace {

using namespace p2p::webrtc::ice;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Decode(base::ByteSpan(data, size));
  if (!m) return 0;
  Check(m->raw.size() <= size);
  (void)VerifyIntegrity(*m, "libp2p+webrtc+v1/fuzz");
  (void)VerifyFingerprint(*m);
  (void)JudgeRequest(*m, Credentials{.ufrag = "a", .pwd = "a"});
  for (const Attribute& a : m->attributes) {
    (void)ParseXorAddress(a.value, m->id);
    (void)ParseErrorCode(&a);
    (void)ParseUint64(&a);
  }
  auto again = Decode(Encode(*m));
  Check(again.has_value());
  Check(again->method == m->method && again->cls == m->cls && again->id == m->id);
  Check(again->attributes.size() == m->attributes.size());
  for (size_t i = 0; i < m->attributes.size(); ++i) {
    Check(again->attributes[i].type == m->attributes[i].type);
    Check(again->attributes[i].value == m->attributes[i].value);
  }
  return 0;
}
