#pragma once

// The process-wide logger replaced, for its lifetime, by one at debug level that keeps its lines.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/logger/testing/capture_output.h"

namespace zerla::p2p::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> Lines() const { return output_->Lines(); }
  // The lines that contain every one of `parts`.
  [[nodiscard]] int Count(std::initializer_list<std::string_view> parts) const;

 private:
  logger::testing::CaptureOutput* output_ = nullptr;
  std::shared_ptr<logger::Logger> previous_;
};

}  // namespace zerla::p2p::testing
