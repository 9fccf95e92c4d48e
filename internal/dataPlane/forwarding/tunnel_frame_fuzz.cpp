// Feeds arbitrary bytes to the tunnel frame reader as a neighbour's stream: whatever a peer
// sends, every frame read must fit the buffer given and the reader must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/dataPlane/forwarding/tunnel_frame.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zerla::forwarding;
  if (size < 2) return 0;
  // The first two bytes choose the reader's own buffer and the packet buffer, so that frames
  // cross refills and skips at every offset.
  size_t reader_buffer = 1 + data[0];
  size_t packet_buffer = data[1] * 8;
  p2p::network::testing::BytesStream stream(base::Bytes(data + 2, data + size));
  TunnelFrameReader reader(stream, reader_buffer);
  std::vector<uint8_t> packet(packet_buffer);
  size_t frames = 0;
  while (auto frame = reader.Next(packet)) {
    if (!frame->skipped && frame->length > packet.size()) std::abort();
    // Each frame consumes at least its two length bytes.
    if (++frames > size) std::abort();
  }
  return 0;
}
