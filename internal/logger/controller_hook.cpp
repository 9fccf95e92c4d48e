/*
 * Converts each entry to a LogEntery on the logging thread and pushes it to the queue, so a full
 * queue delays the caller.
 */
#include "internal/logger/controller_hook.h"

#include "base/clock.h"
#include "internal/logger/shipper.h"

namespace zerla::logger {

std::vector<Level> ControllerHook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo};
}

LogEntery ControllerHook::MakeLogEntery(const Entry& entry, base::WallTime now) {
  LogEntery out;
  out.Level = static_cast<uint32_t>(entry.level);
  out.Message = entry.message;
  out.CreatedAt = now;
  for (const Field& field : entry.fields) {
    if (field.key == "Program" || field.key == "Function") {
      const std::string* text = field.value.Text();
      if (text) (field.key == "Program" ? out.Program : out.Function) = *text;
      // Runs for non-text values too, so a Program of 5 reaches neither out.Program nor the
      // message.
      continue;
    }
    out.Message += fmt::format(", {}: {}", field.key, field.value.ToText());
  }
  return out;
}

void ControllerHook::Fire(const Entry& entry) {
  if (IsShipperThread()) return;
  // Uses the clock at this call rather than entry.time, and ignores Push's result: a dropped entry
  // does not stop the logger from writing its line.
  queue_.Push(MakeLogEntery(entry, base::RealClock().WallNow()));
}

}  // namespace zerla::logger
