/*
 * Keeps one process-wide level and writes error lines straight to standard error, without a buffer
 * in between.
 */
#include "p2p-stack/p2p/host/eventbus/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.h"

namespace p2p::eventbus {
namespace {

std::atomic<LogLevel> level{LogLevel::Info};

}  // namespace

void SetLogLevel(LogLevel l) { level.store(l); }

LogLevel GetLogLevel() { return level.load(); }

void LogError(std::string_view message) {
  // Levels rise with severity, so Error itself still passes, while DPanic and above return before
  // any formatting.
  if (level.load() > LogLevel::Error) return;
  // Cut to milliseconds because %S prints as many decimals as the time's precision, here three.
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(base::RealClock().WallNow());
  const std::string line =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}Z\tERROR\teventbus\t{}\n", now, message);
  // One write per line keeps lines of concurrent emitters whole.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace p2p::eventbus
