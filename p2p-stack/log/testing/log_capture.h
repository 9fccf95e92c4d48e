#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/log/log.h"

namespace p2p::log::testing {

// Captures every component's entries at debug level while it lives, then restores the previous
// sink and levels. One capture at a time per process.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<Entry> Entries() const;
  // Whether any captured message contains `text`.
  [[nodiscard]] bool Contains(std::string_view text) const;
  // How many captured messages contain `text`.
  [[nodiscard]] size_t Count(std::string_view text) const;
  void Clear();

 private:
  mutable base::Mutex mu_;
  std::vector<Entry> entries_;
  Sink previous_;
};

}  // namespace p2p::log::testing
