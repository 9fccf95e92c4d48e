/*
 * Swaps the process-wide logger for a capturing one and puts the earlier one back on destruction,
 * so nested captures must end in reverse order.
 */
#include "internal/dataPlane/forwarding/testing/log_capture.h"

namespace zerla::forwarding::testing {

ScopedLogCapture::ScopedLogCapture() : previous_(logger::Current()) {
  auto capture = std::make_unique<logger::testing::CaptureOutput>();
  // Taken before the move below, after which the logger owns the output and only this pointer
  // reaches it.
  output_ = capture.get();
  logger::SetCurrent(std::make_shared<logger::Logger>(
      std::move(capture), logger::Level::kDebug,
      std::make_unique<logger::SyslogFormatter>("ZerlaAgent", nullptr)));
}

ScopedLogCapture::~ScopedLogCapture() { logger::SetCurrent(previous_); }

std::string ScopedLogCapture::Text() const {
  std::string text;
  for (const std::string& line : output_->Lines()) text += line + "\n";
  return text;
}

}  // namespace zerla::forwarding::testing
