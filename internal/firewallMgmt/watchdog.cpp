#include "internal/firewallMgmt/watchdog.h"

#include <algorithm>
#include <utility>

#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "internal/firewallMgmt/reapply.h"
#include "internal/firewallMgmt/verify.h"
#include "internal/logger/logger.h"

namespace zerla::firewallMgmt {

namespace {

logger::EntryBuilder Log(std::string_view module) {
  return logger::WithFields({{"module", std::string(module)}, {"fn", "check_fw_event"}});
}

// False when ctx ended the wait.
bool Sleep(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  return base::Select(ctx).OnDeadline(clock, clock.Now() + d, [] {}).Wait();
}

// Sends one report per raise of `repaired`, once the controller link is up.
void ReportRepairs(const base::Context& ctx, const WatchdogOptions& options,
                   base::Signal& repaired) {
  while (repaired.Wait(ctx)) {
    for (;;) {
      while (!options.controller_connected->load()) {
        if (!Sleep(ctx, *options.clock, kConnectedPoll)) return;
      }
      auto reported = options.save_to_controller();
      if (reported) {
        // The report shows the filter as it is now, so repairs made while it waited are in it.
        (void)repaired.TryTake();
        break;
      }
      Log("firewall")
          .Debug("Reported firewall rule reapplication to controller, error: {}", reported.error());
      // A failed report clears the flag; the pause keeps a sender that does not from spinning.
      if (!Sleep(ctx, *options.clock, kConnectedPoll)) return;
    }
  }
}

}  // namespace

void RunFirewallWatchdog(const base::Context& ctx, WatchdogOptions options) {
  base::Clock& clock = *options.clock;
  base::Signal repaired;
  base::Task reporter(
      [&](const base::Context& task_ctx) { ReportRepairs(task_ctx, options, repaired); },
      {.name = "fw-report", .parent = ctx});
  int failed_repairs = 0;
  while (!ctx.IsDone()) {
    if (VerifyAllTrackedRules(*options.engine).all_present) {
      failed_repairs = 0;
      if (!Sleep(ctx, clock, kWatchInterval)) return;
      continue;
    }
    Log("firewall").Info("Reapplying tracked firewall rules...");
    ReapplyOutcome outcome = ReapplyTrackedRules(ctx, *options.engine, clock);
    if (ctx.IsDone()) return;
    base::Duration pause = kPauseAfterRepair;
    if (outcome.error) {
      Log("network").Error("Failed to reapply tracked rules:{}", *outcome.error);
      ++failed_repairs;
      pause = std::min(kMaxRepairBackoff, kWatchInterval * (1 << std::min(failed_repairs, 6)));
    } else {
      Log("network").Info("Successfully reapplied tracked rules after {} attempt(s)",
                          outcome.attempts);
      failed_repairs = 0;
      repaired.Raise();
    }
    if (!Sleep(ctx, clock, pause)) return;
  }
}

void CheckFWEvent() {
  for (;;) RunFirewallWatchdog(base::Background());
}

}  // namespace zerla::firewallMgmt
