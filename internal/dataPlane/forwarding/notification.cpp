#include "internal/dataPlane/forwarding/notification.h"

#include <utility>

#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::forwarding {

void safeSend(Notification& n) {
  if (n.TryPush({})) return;
  if (n.IsClosed()) Log("safe_send").Debug("channel is closed, cannot send");
}

bool safeSendLinkStatus(LinkStatusQueue& queue, LinkStatusData sample, std::string_view peer_id) {
  if (queue.TryPush(std::move(sample))) return true;
  if (queue.IsClosed()) {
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
