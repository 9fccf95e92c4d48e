/*
 * Acquires and gives back what one exchange holds on its stream. Take attaches the service name
 * and then reserves memory; either refusal resets the stream and builds no object. The destructor
 * therefore runs only after a reservation that succeeded.
 */
#include "p2p-stack/p2p/host/autonat/stream_hold.h"

#include <string>

#include "p2p-stack/p2p/host/autonat/log.h"
#include "p2p-stack/p2p/host/autonat/message.h"

namespace p2p::autonat {

base::Result<std::unique_ptr<streamHold>> streamHold::Take(std::shared_ptr<network::Stream> s) {
  const std::shared_ptr<network::StreamScope> scope = s->Scope();
  if (auto r = scope->SetService(std::string(kServiceName)); !r) {
    kLog.Debugf("error attaching stream to autonat service: {}", r.error());
    std::ignore = s->Reset();
    return std::unexpected(r.error());
  }
  if (auto r = scope->ReserveMemory(kMaxMsgSize, kReservationPriority); !r) {
    kLog.Debugf("error reserving memory for autonat stream: {}", r.error());
    std::ignore = s->Reset();
    return std::unexpected(r.error());
  }
  return std::unique_ptr<streamHold>(new streamHold(std::move(s)));
}

streamHold::~streamHold() {
  if (failed_) std::ignore = s_->Reset();
  std::ignore = s_->Close();
  // Must stay the same amount that Take reserved.
  s_->Scope()->ReleaseMemory(kMaxMsgSize);
}

}  // namespace p2p::autonat
