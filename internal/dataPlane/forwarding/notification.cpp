/*
 * Senders for the packet paths that try a push once and return, logging a failed one instead of
 * waiting, and the process-wide status notification.
 */
#include "internal/dataPlane/forwarding/notification.h"

#include <utility>

#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::forwarding {

void safeSend(Notification& n) {
  // A push refused because the channel is full loses nothing: the wake-up already pending serves
  // this call too.
  if (n.TryPush({})) return;
  if (n.IsClosed()) Log("safe_send").Debug("channel is closed, cannot send");
}

bool safeSendLinkStatus(LinkStatusQueue& queue, std::string_view peer_id, int64_t tx, int64_t rx) {
  const LinkStatusQueue::PushResult result = queue.TryPush(peer_id, tx, rx);
  if (result == LinkStatusQueue::PushResult::kQueued) return true;
  if (result == LinkStatusQueue::PushResult::kClosed) {
    Log("safe_send_link_status")
        .Debug("channel for {} is closed, cannot send link status", ShortPeer(peer_id));
  } else {
    Log("safe_send_link_status").Debug("channel for {} is full", ShortPeer(peer_id));
  }
  return false;
}

Notification& StatusChangedChan() {
  static auto* const kChan = new Notification(1);  // never destroyed: used until exit
  return *kChan;
}

}  // namespace zerla::forwarding
