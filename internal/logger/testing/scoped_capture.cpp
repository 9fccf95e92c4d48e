#include "internal/logger/testing/scoped_capture.h"

#include "internal/logger/syslog_formatter.h"

namespace zerla::logger::testing {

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

}  // namespace zerla::logger::testing
