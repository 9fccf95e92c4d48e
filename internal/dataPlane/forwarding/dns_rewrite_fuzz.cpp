// Runs both DNS rewrites over arbitrary bytes: whatever a peer or the TUN device hands over, the
// rewrites and their checksums must stay inside the packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/dataPlane/forwarding/dns_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zerla::forwarding;
  // An exact copy, so that a read past the end meets the sanitizer's red zone.
  std::vector<uint8_t> packet(data, data + size);
  (void)rewriteDNSDestination(packet, "192.0.2.53");
  packet.assign(data, data + size);
  (void)rewriteDNSResponseSource(packet, "10.0.0.1");
  if (size > 0) {
    packet.assign(data + 1, data + size);
    recomputeTransportChecksum(packet, data[0], data[0] & 1 ? 6 : 17);
    recomputeIPv4HeaderChecksum(packet);
  }
  return 0;
}
