#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/logger/testing/capture_output.h"

namespace zerla::logger::testing {

// Makes a logger into a CaptureOutput, at `level`, the process-wide one for its lifetime, then
// puts the previous one back. One at a time per process.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::kDebug);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] std::vector<std::string> Lines() const { return output_->Lines(); }
  // Every line so far, each ending in "\n".
  [[nodiscard]] std::string Text() const;
  // The lines that contain every one of `parts`.
  [[nodiscard]] int Count(std::initializer_list<std::string_view> parts) const;

 private:
  CaptureOutput* output_;  // owned by capturing_
  std::shared_ptr<Logger> capturing_;
  std::shared_ptr<Logger> previous_;
};

}  // namespace zerla::logger::testing
