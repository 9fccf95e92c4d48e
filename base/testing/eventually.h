#pragma once

// Polls a condition that a background task brings about; real time is only the watchdog.

#include <chrono>
#include <thread>

#include "base/time.h"

namespace base::testing {

template <typename Pred>
bool Eventually(Pred pred, Duration watchdog = seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + watchdog;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace base::testing
