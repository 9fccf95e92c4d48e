// Feeds arbitrary bytes to the decoder of a relay's address update: whatever a relay sends, the
// decoder returns an update or an error, and a decoded update names at most one peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/dataPlane/p2p/address_exchange_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto update = zerla::p2p::UnmarshalPeerAddressUpdate(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!update) return 0;
  if (update->Keys.empty()) std::abort();
  (void)update->Peer();
  if (update->Addrs().size() > update->Keys.size()) std::abort();
  return 0;
}
