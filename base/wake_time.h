#pragma once

// WakeTime: when a run loop should act next, with the two special answers spelled out instead
// of encoded as magic instants: "no time" (nothing scheduled) and "immediately" (e.g. send now).
// Ordering: Immediately() < At(any t) < None(), and At(a) < At(b) when a < b, so std::min picks
// the earliest of several wake-ups. A value type; thread-compatible.

#include <compare>
#include <optional>

#include "base/time.h"

namespace base {

class WakeTime {
 public:
  // Nothing scheduled.
  static constexpr WakeTime None() { return WakeTime(Kind::kNone, Time()); }
  // Act now, without waiting.
  static constexpr WakeTime Immediately() { return WakeTime(Kind::kImmediately, Time()); }
  static constexpr WakeTime At(Time t) { return WakeTime(Kind::kAt, t); }

  constexpr WakeTime() : WakeTime(Kind::kNone, Time()) {}

  [[nodiscard]] constexpr bool IsNone() const { return kind_ == Kind::kNone; }
  [[nodiscard]] constexpr bool IsImmediately() const { return kind_ == Kind::kImmediately; }
  // The instant, for At() only.
  [[nodiscard]] constexpr std::optional<Time> Instant() const {
    return kind_ == Kind::kAt ? std::optional<Time>(time_) : std::nullopt;
  }
  // The deadline to arm a Timer with: nullopt for None(), `now` for Immediately().
  [[nodiscard]] constexpr std::optional<Time> TimerDeadline(Time now) const {
    if (kind_ == Kind::kNone) return std::nullopt;
    return kind_ == Kind::kImmediately ? now : time_;
  }

  constexpr auto operator<=>(const WakeTime&) const = default;

 private:
  // Declared in the order the comparison needs.
  enum class Kind { kImmediately, kAt, kNone };
  constexpr WakeTime(Kind kind, Time t) : kind_(kind), time_(t) {}
  Kind kind_;
  Time time_;
};

}  // namespace base
