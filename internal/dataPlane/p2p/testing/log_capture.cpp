/*
 * Swaps the process-wide logger for a capturing one and puts the old one back on destruction.
 * Captures that overlap must end in reverse order, or the wrong logger is restored.
 */
#include "internal/dataPlane/p2p/testing/log_capture.h"

#include <algorithm>

#include "internal/logger/syslog_formatter.h"

namespace zerla::p2p::testing {

LogCapture::LogCapture() : previous_(logger::Current()) {
  auto capture = std::make_unique<logger::testing::CaptureOutput>();
  // Taken before ownership moves to the logger; the pointer is good only while that logger lives.
  output_ = capture.get();
  logger::SetCurrent(std::make_shared<logger::Logger>(
      std::move(capture), logger::Level::kDebug,
      std::make_unique<logger::SyslogFormatter>("ZerlaAgent", nullptr)));
}

LogCapture::~LogCapture() { logger::SetCurrent(previous_); }

int LogCapture::Count(std::initializer_list<std::string_view> parts) const {
  const auto lines = Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    // Parts may occur in any order within a line, and an empty list matches every line.
    return std::all_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return line.find(part) != std::string::npos; });
  }));
}

}  // namespace zerla::p2p::testing
