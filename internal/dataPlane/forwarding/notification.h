#pragma once

// Wake-ups between the data plane's tasks and the non-blocking senders of the packet paths.
// A Notification holds at most one pending wake-up; its owner may close it to end the receiver.
// Threading: all thread-safe; safeSend and safeSendLinkStatus never block.

#include <string_view>
#include <variant>

#include "base/chan.h"
#include "internal/dataPlane/forwarding/link_status.h"

namespace zerla::forwarding {

using Notification = base::Chan<std::monostate>;

inline constexpr size_t kLinkStatusChanCapacity = 10000;
using LinkStatusQueue = base::Chan<LinkStatusData>;

// Raises `n` unless a wake-up is pending already; a closed notification is logged and skipped.
void safeSend(Notification& n);

// Queues `sample` when there is room: true. A full or closed queue loses the sample, logged
// under the neighbour `peer_id`: false.
bool safeSendLinkStatus(LinkStatusQueue& queue, LinkStatusData sample, std::string_view peer_id);

// The process-wide status-changed notification: its receiver rebuilds and broadcasts the
// data-plane status. Made when first used, lives for the whole process.
[[nodiscard]] Notification& StatusChangedChan();

}  // namespace zerla::forwarding
