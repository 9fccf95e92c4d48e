// Feeds arbitrary bytes to the DHT message reader until it fails: every message it accepts must
// keep the bounds, and turning its peer lists into peers must neither crash nor keep more
// entries than the bounds allow.
#include <cstdint>
#include <cstdlib>

#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/p2p/kademlia/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace kad = p2p::kademlia;
  p2p::network::testing::BytesStream stream(base::Bytes(data, data + size));
  p2p::circuitv2::DelimitedReader reader(stream, kad::kMaxMessageSize);
  for (;;) {
    const size_t before = stream.Consumed();
    kad::pb::Message msg;
    if (!kad::ReadMessage(reader, msg)) break;
    if (stream.Consumed() - before > kad::kMaxMessageSize + 3) std::abort();
    if (kad::PeersFromPb(msg.closerpeers()).size() > kad::kMaxPeersPerMessage) std::abort();
    if (kad::PeersFromPb(msg.providerpeers()).size() > kad::kMaxPeersPerMessage) std::abort();
  }
  return 0;
}
