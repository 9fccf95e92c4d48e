#include "internal/dataPlane/dataPlane/watchdog.h"

#include <string>
#include <utility>

#include "base/select.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/relay_state.h"
#include "internal/network/address.h"
#include "internal/network/wan.h"

namespace zerla::dataPlane {

namespace {

using forwarding::Log;

constexpr base::Duration kCheckPeriod = base::seconds(10);
constexpr int kFailuresBeforeHoldDown = 5;

class Watchdog {
 public:
  explicit Watchdog(WatchdogOptions options) : options_(std::move(options)) {
    if (!options_.SetStatus) options_.SetStatus = SetStatus;
    if (!options_.Running) {
      options_.Running = [] {
        auto dp = CurrentDataPlane();
        return dp && dp->NodeStatus;
      };
    }
  }

  void Check() {
    if (!options_.Running() && !held_down_) return;
    if (p2p::DataPlaneRestartRequested.exchange(0) == 1) {
      Log("check_highest_priority_wan_change")
          .Info("restarting dataplane due to consecutive relay reconnect failures");
      Restart();
      failures_ = 0;
      held_down_ = false;
      return;
    }
    Detect();
  }

 private:
  // Each command's failure is logged by SetStatus; the watchdog goes on either way.
  void Restart() {
    (void)options_.SetStatus("disable", false);
    (void)options_.SetStatus("enable", false);
  }

  void Detect() {
    const auto log = Log("detect highest priority wan change");
    if (failures_ == kFailuresBeforeHoldDown) {
      (void)options_.SetStatus("disable", false);
      log.Info("disable dataplane due to consecutive failures in detecting highest priority WAN");
      held_down_ = true;
    }
    auto wan = network::GetHighestPriorityWAN();
    if (!wan) {
      log.Debug("failed to get highest priority WAN: {}", wan.error().Message());
      ++failures_;
      return;
    }
    if (wan->empty()) return;
    auto address = network::GetInterfaceIpv4Addr(*wan);
    if (!address) {
      log.Debug("get interface IPv4 address error: {}", address.error().Message());
      ++failures_;
      return;
    }
    if (address->empty()) return;
    if (held_down_) {
      (void)options_.SetStatus("enable", false);
      log.Info("enable dataplane after recovery");
      failures_ = 0;
      held_down_ = false;
      return;
    }
    failures_ = 0;
    if (!wan_.empty() && (wan_ != *wan || address_ != *address)) {
      log.Info("Highest priority WAN changed from {} to {}", wan_, *wan);
      Restart();
    }
    wan_ = std::move(*wan);
    address_ = std::move(*address);
  }

  WatchdogOptions options_;
  int failures_ = 0;
  bool held_down_ = false;
  std::string wan_;
  std::string address_;
};

}  // namespace

void CheckHighestPriorityWANChange(const base::Context& ctx, WatchdogOptions options) {
  Watchdog watchdog(options);
  while (true) {
    auto [tick, cancel] = base::WithTimeout(ctx, kCheckPeriod, *options.clock);
    base::Select(tick).Wait();
    cancel();
    if (ctx.IsDone()) return;
    watchdog.Check();
  }
}

void CheckHighestPriorityWANChange() { CheckHighestPriorityWANChange(base::Background(), {}); }

}  // namespace zerla::dataPlane
