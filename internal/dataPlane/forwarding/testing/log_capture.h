#pragma once

// Makes a debug-level logger into a CaptureOutput the process-wide one for its lifetime.

#include <memory>
#include <string>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/logger/testing/capture_output.h"

namespace zerla::forwarding::testing {

class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Every line so far, each ending in "\n".
  [[nodiscard]] std::string Text() const;

 private:
  logger::testing::CaptureOutput* output_;  // owned by the logger installed
  std::shared_ptr<logger::Logger> previous_;
};

}  // namespace zerla::forwarding::testing
