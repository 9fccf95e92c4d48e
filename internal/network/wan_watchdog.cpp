/*
 * Waits out a period, then lets one Watchdog object act on a pending restart request or, without
 * one, look up the WAN and its address. Lookup results move a failure count, a hold-down mark and
 * the last seen name and address, and these decide which commands reach SetStatus. The loop owns
 * that object and runs its checks one after another, so its state has no lock.
 */
#include "internal/network/wan_watchdog.h"

#include <string>
#include <utility>

#include "base/select.h"
#include "internal/logger/logger.h"
#include "internal/network/address.h"
#include "internal/network/wan.h"

namespace zerla::network {

namespace {

constexpr base::Duration kCheckPeriod = base::seconds(10);
constexpr int kFailuresBeforeHoldDown = 5;

class Watchdog {
 public:
  explicit Watchdog(WanWatchdogOptions options) : options_(std::move(options)) {}

  void Check() {
    // During a hold-down the plane is stopped by the watchdog itself, so checks must go on or
    // nothing here would enable it again.
    if (!options_.Running() && !held_down_) return;
    if (options_.RestartRequested && options_.RestartRequested->exchange(0) == 1) {
      Log(options_.CheckFn)
          .Info("restarting {} due to consecutive relay reconnect failures", options_.Plane);
      Restart();
      failures_ = 0;
      held_down_ = false;
      return;
    }
    Detect();
  }

 private:
  logger::EntryBuilder Log(const std::string& fn) const {
    return logger::WithFields({{"module", options_.Module}, {"fn", fn}});
  }

  // Each command's failure is logged by the plane; the watchdog goes on either way.
  void Restart() {
    options_.SetStatus("disable");
    options_.SetStatus("enable");
  }

  void Detect() {
    const auto log = Log(options_.DetectFn);
    // Tested before the lookup: the fifth failure only counts, and the sixth check disables. If
    // that lookup fails too, the count becomes 6 and the test no longer matches.
    if (failures_ == kFailuresBeforeHoldDown) {
      options_.SetStatus("disable");
      log.Info("disable {} due to consecutive failures in detecting highest priority WAN",
               options_.Plane);
      held_down_ = true;
    }
    auto wan = GetHighestPriorityWAN();
    if (!wan) {
      log.Debug("failed to get highest priority WAN: {}", wan.error().Message());
      ++failures_;
      return;
    }
    // No qualifying route is neither a failure nor a success: the count, the hold-down and the
    // remembered WAN stay as they are.
    if (wan->empty()) return;
    auto address = GetInterfaceIpv4Addr(*wan);
    if (!address) {
      log.Debug("get interface IPv4 address error: {}", address.error().Message());
      ++failures_;
      return;
    }
    if (address->empty()) return;
    if (held_down_) {
      options_.SetStatus("enable");
      log.Info("enable {} after recovery", options_.Plane);
      failures_ = 0;
      held_down_ = false;
      // Returns without storing the WAN, so a change made during the hold-down is still noticed by
      // the next check.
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

  WanWatchdogOptions options_;
  int failures_ = 0;
  bool held_down_ = false;
  std::string wan_;
  std::string address_;
};

}  // namespace

void CheckHighestPriorityWANChange(const base::Context& ctx, WanWatchdogOptions options) {
  base::Clock& clock = *options.clock;
  Watchdog watchdog(std::move(options));
  while (true) {
    auto [tick, cancel] = base::WithTimeout(ctx, kCheckPeriod, clock);
    base::Select(tick).Wait();
    cancel();
    if (ctx.IsDone()) return;
    watchdog.Check();
  }
}

}  // namespace zerla::network
