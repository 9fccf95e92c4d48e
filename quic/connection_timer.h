#pragma once

#include <optional>

#include "base/clock.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/wake_time.h"

namespace quic {

// The run loop's one timer, armed for the earliest of the connection's deadline (idle,
// handshake or keep-alive), the ACK alarm, the loss-detection alarm and the pacing deadline.
// It is no clock function but the instant the run loop's own wait ends at, so re-arming it on
// every pass costs nothing. It remembers the last instant it fired for (`last`): an ACK alarm or
// loss time that already fired and is still reported unchanged until the loop has handled it
// must not re-arm the timer for that instant pass after pass. Belongs to the run loop; `clock`
// outlives it.
class connectionTimer {
 public:
  // Unarmed until the first SetTimer.
  explicit connectionTimer(base::Clock& clock) : clock_(clock) {}

  // `pacing` None: no pacing deadline; Immediately: send now, which wins over everything.
  void SetTimer(base::Time deadline, std::optional<base::Time> ackAlarm,
                std::optional<base::Time> lossTime, base::WakeTime pacing);
  // True when the armed instant has come and its firing was not read since the last SetTimer.
  [[nodiscard]] bool Due() const;
  // Blocks until `wake` is raised (false) or the timer is due (true).
  [[nodiscard]] bool Wait(base::Signal& wake);
  // As Wait, and also ends when `fd` is readable; on the real clock only.
  [[nodiscard]] base::Signal::WaitEnd WaitOrReadable(base::Signal& wake, int fd);
  // After the loop handled a firing.
  void SetRead();
  void Stop();
  // What the timer is armed for; None before the first SetTimer and after Stop.
  [[nodiscard]] base::WakeTime Deadline() const { return deadline_; }

 private:
  // Where a wait ends by itself: the armed instant, none once its firing was read or unarmed.
  [[nodiscard]] std::optional<base::Time> waitDeadline() const;

  base::Clock& clock_;
  base::WakeTime deadline_;
  std::optional<base::Time> last_;
  bool read_ = false;
};

}  // namespace quic
