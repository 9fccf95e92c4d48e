// Feeds arbitrary bytes, as a LAN device may send them, to the device-description reader and to
// the SOAP answer parser: each must end in a clean error or a bounded result, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p-stack/p2p/net/nat/internal/nat/description.h"
#include "p2p-stack/p2p/net/nat/internal/nat/soap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nat = p2p::internal::nat;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto root = nat::ParseDescription(text)) {
    size_t services = 0;
    nat::VisitServices(*root, [&](const nat::Service&) { ++services; });
    if (services > nat::kMaxServices) std::abort();
  }
  for (int status : {200, 500}) {
    if (auto answer = nat::SOAPAnswer::Parse({.status = status, .body = text})) {
      (void)answer->Get("NewExternalIPAddress");
    }
  }
  (void)nat::XMLUnescape(text);
  return 0;
}
