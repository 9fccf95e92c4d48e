// Decodes arbitrary bytes as a message and its payload records, as an inbound stream or a reply
// hands them over: decoding must fail cleanly or give a message that encodes and decodes to
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/records.h"

namespace {

template <typename R>
void RoundTrip(const std::optional<base::Bytes>& data) {
  auto record = zerla::agentToAgent::DecodeRecord<R>(data);
  if (!record) return;
  auto again = zerla::agentToAgent::DecodeRecord<R>(zerla::agentToAgent::EncodeRecord(*record));
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zerla::agentToAgent;
  auto msg = DecodeCtlMsg(base::ByteSpan(data, size));
  if (!msg) return 0;
  const std::string encoded = EncodeCtlMsg(*msg);
  auto again = DecodeCtlMsg(base::AsSpan(encoded));
  if (!again || !(*again == *msg)) std::abort();
  RoundTrip<ExitNodeModeInput>(msg->data);
  RoundTrip<LANSubnetSharingInput>(msg->data);
  RoundTrip<RouteToExitInput>(msg->data);
  RoundTrip<RenameInput>(msg->data);
  RoundTrip<AgentToAgentInfo>(msg->data);
  RoundTrip<RouteToExitOutput>(msg->data);
  return 0;
}
