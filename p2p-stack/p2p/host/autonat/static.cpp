/*
 * Passes Close on to the service, and succeeds at once without one.
 */
#include "p2p-stack/p2p/host/autonat/static.h"

namespace p2p::autonat {

base::Result<void> StaticAutoNAT::Close() {
  if (service_) return service_->Close();
  return {};
}

}  // namespace p2p::autonat
