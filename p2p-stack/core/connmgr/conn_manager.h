#pragma once

// The connection manager of a node: it learns of every connection through the network's
// notifications, lets the stack's components give peers a value (tags) and shield them from
// closing (protections), and closes the connections of the least valuable peers once a node has
// too many.
// Threading: every operation is thread-safe and returns without waiting for the network.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::connmgr {

// What the manager knows of one peer.
struct TagInfo {
  base::Time FirstSeen;
  // The sum of every tag's value, plain and decaying.
  int Value = 0;
  std::map<std::string, int> Tags;
  // Remote multiaddress of each connection (text form) → when it was reported connected.
  std::map<std::string, base::Time> Conns;
};

// The connection limit of a resource manager.
class GetConnLimiter {
 public:
  virtual ~GetConnLimiter() = default;
  [[nodiscard]] virtual int GetConnLimit() const = 0;
};

class ConnManager {
 public:
  virtual ~ConnManager() = default;
  // Fails when the limiter allows fewer connections than the manager's high watermark.
  [[nodiscard]] virtual base::Result<void> CheckLimit(const GetConnLimiter& limiter) = 0;
  virtual base::Result<void> Close() = 0;
  // None for a peer the manager does not track.
  [[nodiscard]] virtual std::optional<TagInfo> GetTagInfo(const peer::ID& p) = 0;
  // With an empty tag: whether any tag protects the peer.
  [[nodiscard]] virtual bool IsProtected(const peer::ID& p, const std::string& tag) = 0;
  // The watcher to register with the network; it stays valid as long as it is held.
  [[nodiscard]] virtual std::shared_ptr<network::Notifiee> Notifee() = 0;
  virtual void Protect(const peer::ID& p, const std::string& tag) = 0;
  // Sets the tag's value, replacing an earlier one.
  virtual void TagPeer(const peer::ID& p, const std::string& tag, int value) = 0;
  virtual void TrimOpenConns(const base::Context& ctx) = 0;
  // Removes one protection; true while another tag still protects the peer.
  virtual bool Unprotect(const peer::ID& p, const std::string& tag) = 0;
  virtual void UntagPeer(const peer::ID& p, const std::string& tag) = 0;
  // Sets the tag to upsert(old value, 0 when absent).
  virtual void UpsertTag(const peer::ID& p, const std::string& tag,
                         const std::function<int(int)>& upsert) = 0;
};

}  // namespace p2p::connmgr
