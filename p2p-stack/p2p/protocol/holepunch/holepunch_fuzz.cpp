// Feeds arbitrary bytes to the reader of hole-punch messages and their addresses to the
// parser: each must end in a clean error or a message within the limit, never a crash or an
// allocation the input chose.
#include <cstdint>
#include <cstdlib>

#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"
#include "p2p-stack/p2p/protocol/holepunch/pb/holepunch.pb.h"
#include "p2p-stack/p2p/protocol/holepunch/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hp = p2p::holepunch;
  p2p::network::testing::BytesStream stream(base::Bytes(data, data + size));
  p2p::circuitv2::DelimitedReader reader(stream, hp::kMaxMsgSize);
  for (;;) {
    const size_t before = stream.Consumed();
    ::holepunch::pb::HolePunch msg;
    if (!reader.ReadMsg(msg)) break;
    (void)hp::removeRelayAddrs(hp::addrsFromBytes(msg.obsaddrs()));
    if (stream.Consumed() - before > hp::kMaxMsgSize + 2) std::abort();
  }
  return 0;
}
