// Feeds arbitrary bytes to the framed-message reader as hop and stop messages in turn, and the
// peers they name to the conversion: each must end in a clean error or a message within the
// limit, never a crash or an allocation the input chose.
#include <cstdint>
#include <cstdlib>

#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2p-stack/p2p/protocol/circuitv2/pbconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cv2 = p2p::circuitv2;
  p2p::network::testing::BytesStream stream(base::Bytes(data, data + size));
  cv2::DelimitedReader reader(stream, cv2::kMaxMessageSize);
  for (bool hop = true;; hop = !hop) {
    const size_t before = stream.Consumed();
    if (hop) {
      ::circuit::pb::HopMessage msg;
      if (!reader.ReadMsg(msg)) break;
      if (msg.has_peer()) (void)cv2::PeerToPeerInfoV2(&msg.peer());
    } else {
      ::circuit::pb::StopMessage msg;
      if (!reader.ReadMsg(msg)) break;
      if (msg.has_peer()) (void)cv2::PeerToPeerInfoV2(&msg.peer());
    }
    if (stream.Consumed() - before > cv2::kMaxMessageSize + 2) std::abort();
  }
  return 0;
}
