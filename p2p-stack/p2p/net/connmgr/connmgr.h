#pragma once

// BasicConnMgr keeps the number of open connections of a node between a low and a high
// watermark: once a trim finds the count at the high watermark, it closes the connections of the
// least valuable peers (whole peers) until those that may be closed hold the low watermark.
// Peers first seen within the grace period and protected peers are spared. A trimming task
// checks every silence period; TrimOpenConns trims at once.
// Threading: every operation is thread-safe. Notifications arrive on the network's threads.
// Ownership: made by NewConnManager as a shared object, because the network holds its Notifee;
// Close (or the last owner going) stops its tasks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/connmgr/conn_manager.h"
#include "p2p-stack/core/connmgr/decay.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/net/connmgr/decayer.h"
#include "p2p-stack/p2p/net/connmgr/segments.h"

namespace p2p::connmgr {

// The code a trim closes connections with.
inline constexpr network::ConnErrorCode kConnGarbageCollected = 0x1005;

struct config {
  int highWater = 0;
  int lowWater = 0;
  // New peers are spared this long.
  base::Duration gracePeriod = base::minutes(1);
  // The interval of the trimming task.
  base::Duration silencePeriod = base::seconds(10);
  DecayerCfg decayer;
  base::Clock* clock = &base::RealClock();
};

using Option = std::function<base::Result<void>(config&)>;

// Time, the trimming task and the decayer run on `clock`, which outlives the manager.
[[nodiscard]] Option WithClock(base::Clock& clock);

struct CMInfo {
  int LowWater = 0;
  int HighWater = 0;
  // The last explicit trim; none before the first.
  std::optional<base::Time> LastTrim;
  base::Duration GracePeriod{};
  int ConnCount = 0;
};

class BasicConnMgr final : public ConnManager,
                           public Decayer,
                           public network::Notifiee,
                           public std::enable_shared_from_this<BasicConnMgr> {
 public:
  ~BasicConnMgr() override;

  base::Result<void> CheckLimit(const GetConnLimiter& limiter) override;
  // Stops the trimming task and the decayer; tags and notifications keep working. Never fails.
  base::Result<void> Close() override;
  std::optional<TagInfo> GetTagInfo(const peer::ID& p) override;
  bool IsProtected(const peer::ID& p, const std::string& tag) override;
  std::shared_ptr<network::Notifiee> Notifee() override;
  void Protect(const peer::ID& p, const std::string& tag) override;
  void TagPeer(const peer::ID& p, const std::string& tag, int value) override;
  // The context is not used: a trim never waits for the network.
  void TrimOpenConns(const base::Context& ctx) override;
  bool Unprotect(const peer::ID& p, const std::string& tag) override;
  void UntagPeer(const peer::ID& p, const std::string& tag) override;
  void UpsertTag(const peer::ID& p, const std::string& tag,
                 const std::function<int(int)>& upsert) override;

  [[nodiscard]] CMInfo GetInfo() const;
  base::Result<std::shared_ptr<DecayingTag>> RegisterDecayingTag(const std::string& name,
                                                                 base::Duration interval,
                                                                 DecayFn decay,
                                                                 BumpFn bump) override;

  void Connected(network::Network& net, const std::shared_ptr<network::Conn>& conn) override;
  void Disconnected(network::Network& net, const std::shared_ptr<network::Conn>& conn) override;
  void Listen(network::Network& /*net*/, const multiaddr::Multiaddr& /*addr*/) override {}
  void ListenClose(network::Network& /*net*/, const multiaddr::Multiaddr& /*addr*/) override {}

 private:
  friend base::Result<std::shared_ptr<BasicConnMgr>> NewConnManager(int low, int high,
                                                                    std::vector<Option> opts);
  explicit BasicConnMgr(const config& cfg);
  void background(const base::Context& ctx);
  void trim();
  [[nodiscard]] std::vector<std::shared_ptr<network::Conn>> getConnsToClose();

  const config cfg_;
  base::Clock& clock_;
  segments segments_;

  std::shared_mutex plk_;
  std::unordered_map<peer::ID, std::unordered_set<std::string>> protected_;

  base::Mutex trimMutex_;
  std::atomic<uint64_t> trimCount_{0};
  std::atomic<int32_t> connCount_{0};
  mutable std::shared_mutex lastTrimMu_;
  std::optional<base::Time> lastTrim_;

  std::shared_ptr<decayer> decayer_;
  base::Mutex closeMu_;
  std::unique_ptr<base::Task> trimTask_;
};

// Options apply to the settings in order; the first that fails ends construction with its error.
// The trimming task and the decayer run from here until Close.
[[nodiscard]] base::Result<std::shared_ptr<BasicConnMgr>> NewConnManager(
    int low, int high, std::vector<Option> opts = {});

}  // namespace p2p::connmgr
