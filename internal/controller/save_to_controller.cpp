/*
 * Forwards each inventory report to the sender installed at the moment of the call.
 */
#include "internal/controller/save_to_controller.h"

#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/sync.h"

namespace zerla::controller {

namespace {

base::Mutex reporter_mu;
InventoryReporter installed_reporter;

}  // namespace

void SetSaveToController(InventoryReporter reporter) {
  std::lock_guard lock(reporter_mu);
  installed_reporter = std::move(reporter);
}

base::Result<void> SaveToController() {
  InventoryReporter reporter;
  {
    // Copied under the lock but called after it, so a slow report does not hold up
    // SetSaveToController.
    std::lock_guard lock(reporter_mu);
    reporter = installed_reporter;
  }
  if (!reporter) return std::unexpected(base::Error("controller link is not set up"));
  return reporter();
}

}  // namespace zerla::controller
