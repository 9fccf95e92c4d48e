#pragma once

#include <functional>

#include "base/result.h"

namespace zerla::controller {

// Sends one inventory report of the device to the controller; success sets ControllerConnected,
// failure clears it. The controller link installs its sender at start; until then every report
// fails. Thread-safe.
using InventoryReporter = std::function<base::Result<void>()>;
void SetSaveToController(InventoryReporter reporter);
[[nodiscard]] base::Result<void> SaveToController();

}  // namespace zerla::controller
