#pragma once

#include <memory>
#include <string>

#include "internal/logger/log_entery.h"
#include "internal/logger/shipper.h"

namespace zerla::logger {

// The controller's log intake, reached through the control-plane tunnel.
[[nodiscard]] std::string LogIntakeURL();

// Posts `entry` alone, as a one-element JSON array, to the log intake with a 10 s time-out while
// the controller is connected, and drops it otherwise. The answer and any failure are ignored:
// an entry is never sent twice.
void sendLogToController(const LogEntery& entry);

// The process's shipper: sendLogToController on the process log queue. Program start makes it
// before the first InitLogger and keeps it for the life of the process.
[[nodiscard]] std::unique_ptr<LogShipper> StartLogShipper();

}  // namespace zerla::logger
