#pragma once

// Wake-ups between the data plane's tasks and the non-blocking senders of the packet paths.
// A Notification holds at most one pending wake-up; its owner may close it to end the receiver.
// Threading: all thread-safe; safeSend and safeSendLinkStatus never block.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/chan.h"
#include "internal/dataPlane/forwarding/link_samples.h"

namespace zerla::forwarding {

using Notification = base::Chan<std::monostate>;

// The neighbours whose samples LinkStatusChan sums at once.
inline constexpr size_t kLinkStatusChanCapacity = 10000;

// Raises `n` unless a wake-up is pending already; a closed notification is logged and skipped.
void safeSend(Notification& n);

// Queues the sample of `tx` and `rx` bytes of the neighbour `peer_id` when there is room: true.
// A full or closed queue loses the sample, logged: false.
bool safeSendLinkStatus(LinkStatusQueue& queue, std::string_view peer_id, int64_t tx, int64_t rx);

// The process-wide status-changed notification: its receiver rebuilds and broadcasts the
// data-plane status. Made when first used, lives for the whole process.
[[nodiscard]] Notification& StatusChangedChan();

}  // namespace zerla::forwarding
