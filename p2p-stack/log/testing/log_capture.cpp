/*
 * Collects the process's log entries in memory while a capture object lives, by swapping the
 * global sink and forcing the debug level. Logging threads append while the test reads, so mu_
 * guards the entries.
 */
#include "p2p-stack/log/testing/log_capture.h"

#include <algorithm>

namespace p2p::log::testing {

LogCapture::LogCapture() {
  previous_ = SetSink([this](const Entry& e) {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
  });
  SetLevelOverride(Level::kDebug);
}

LogCapture::~LogCapture() {
  SetLevelOverride(std::nullopt);
  // Waits for a running sink call to finish, so no thread still uses this object afterwards.
  SetSink(std::move(previous_));
}

std::vector<Entry> LogCapture::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.message.find(text) != std::string::npos;
  }));
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace p2p::log::testing
