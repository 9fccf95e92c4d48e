/*
 * Passes warnings to one process-wide sink, or writes them to standard error as a single
 * tab-separated line when no sink is set.
 */
#include "p2p-stack/p2p/host/peerstore/pstoremem/warnings.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/sync.h"

namespace p2p::pstoremem {
namespace {

struct SinkSlot {
  base::Mutex mu;
  WarningSink sink;
};

// Built on first use, so a warning raised during static initialisation finds a ready slot.
SinkSlot& Slot() {
  static SinkSlot slot;
  return slot;
}

void WriteToStderr(std::string_view message, const std::vector<LogField>& fields) {
  std::string line = fmt::format("WARN\tpeerstore\t{}", message);
  for (const auto& [key, value] : fields) line += fmt::format("\t{}={}", key, value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

WarningSink SetWarningSink(WarningSink sink) {
  std::lock_guard lock(Slot().mu);
  std::swap(Slot().sink, sink);
  return sink;
}

void Warn(std::string_view message, const std::vector<LogField>& fields) {
  WarningSink sink;
  {
    // The sink is copied under the lock but called outside it, so it may itself call Warn or
    // SetWarningSink without deadlocking. A sink being replaced can therefore still receive a
    // warning already under way.
    std::lock_guard lock(Slot().mu);
    sink = Slot().sink;
  }
  if (sink) {
    sink(message, fields);
  } else {
    WriteToStderr(message, fields);
  }
}

}  // namespace p2p::pstoremem
