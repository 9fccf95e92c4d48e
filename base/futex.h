#pragma once

// The kernel's wait-on-a-word, under Waiter and Signal: a thread blocks while a 32-bit word
// holds the value it last saw, and whoever changes the word wakes it. Neither call reads or
// writes the word from user space, so a wake for a word whose owner has just returned (and freed
// it) is harmless: at most a spurious wake of whoever waits at that address later, which every
// waiter here tolerates by looking at its word again.
// Threading: any thread. Spurious returns happen; callers loop on their own condition.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace base {

// Blocks while `word` holds `expected`, until woken or `deadline` (steady clock) has passed.
// False only when it returned because the deadline passed.
bool FutexWait(const std::atomic<uint32_t>& word, uint32_t expected,
               std::optional<std::chrono::steady_clock::time_point> deadline);
// Wakes one thread blocked on `word`. `word` may be gone by now (see above).
void FutexWakeOne(const std::atomic<uint32_t>* word);

}  // namespace base
