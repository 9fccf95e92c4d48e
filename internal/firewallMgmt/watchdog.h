#pragma once

#include <atomic>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/controller/save_to_controller.h"
#include "internal/controller/state.h"
#include "internal/firewallMgmt/rule_engine.h"

namespace zerla::firewallMgmt {

inline constexpr base::Duration kWatchInterval = base::seconds(5);
inline constexpr base::Duration kPauseAfterRepair = base::seconds(1);
inline constexpr base::Duration kConnectedPoll = base::seconds(1);
// Repairs that keep failing wait ever longer before the next pass, up to this.
inline constexpr base::Duration kMaxRepairBackoff = base::minutes(5);

struct WatchdogOptions {
  const RuleEngine* engine = &Engine();
  base::Clock* clock = &base::RealClock();
  const std::atomic<bool>* controller_connected = &controller::ControllerConnected;
  controller::InventoryReporter save_to_controller = controller::SaveToController;
};

// Verifies everything tracked every kWatchInterval and re-applies it all when an item is
// missing. After a successful repair one inventory report goes to the controller, once
// `controller_connected` reads true; the report runs on a thread of its own, so watching goes on
// meanwhile, and repairs during a pending report add no second one. A failed report is retried
// after the flag is set again. Runs until ctx is done.
void RunFirewallWatchdog(const base::Context& ctx, WatchdogOptions options = {});

// The process-wide watchdog; never returns. The daemon starts it once on a thread of its own.
[[noreturn]] void CheckFWEvent();

}  // namespace zerla::firewallMgmt
