/*
 * Redirects the process-wide logger into memory for a scope, so code that logs through the current
 * logger can be checked by its lines. The constructor swaps the logger in and the destructor
 * restores the saved one.
 */
#include "internal/logger/testing/scoped_capture.h"

#include <algorithm>

#include "internal/logger/syslog_formatter.h"

namespace zerla::logger::testing {

// Current() is read in the initializer list, before SetCurrent below replaces it.
ScopedCapture::ScopedCapture(Level level) : previous_(Current()) {
  auto capture = std::make_unique<CaptureOutput>();
  output_ = capture.get();
  capturing_ = std::make_shared<Logger>(std::move(capture), level,
                                        std::make_unique<SyslogFormatter>("ZerlaAgent", nullptr));
  SetCurrent(capturing_);
}

ScopedCapture::~ScopedCapture() { SetCurrent(previous_); }

std::string ScopedCapture::Text() const {
  std::string text;
  for (const std::string& line : output_->Lines()) text += line + "\n";
  return text;
}

int ScopedCapture::Count(std::initializer_list<std::string_view> parts) const {
  const auto lines = Lines();
  // Parts may stand in any order within a line, but all in the same one. An empty list matches
  // every line.
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return line.find(part) != std::string::npos; });
  }));
}

}  // namespace zerla::logger::testing
