#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "internal/logger/logger.h"

namespace zerla::logger::testing {

// Keeps every line written to it, for tests that read what was logged. Share it with the logger
// through a raw pointer taken before handing over ownership.
class CaptureOutput final : public Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zerla::logger::testing
