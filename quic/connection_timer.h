#pragma once

#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/time.h"
#include "base/wake_time.h"
#include "quic/internal/utils/timer.h"

namespace quic {

// The run loop's one timer, armed for the earliest of the connection's deadline (idle,
// handshake or keep-alive), the ACK alarm, the loss-detection alarm and the pacing deadline.
// It remembers the last instant it fired for (`last`): an ACK alarm or loss time that already
// fired and is still reported unchanged until the loop has handled it must not re-arm the timer
// for that instant pass after pass. Belongs to the run loop; `clock` outlives it.
class connectionTimer {
 public:
  // Unarmed until the first SetTimer.
  explicit connectionTimer(base::Clock& clock) : clock_(clock), timer_(clock) {}

  // `pacing` None: no pacing deadline; Immediately: send now, which wins over everything.
  void SetTimer(base::Time deadline, std::optional<base::Time> ackAlarm,
                std::optional<base::Time> lossTime, base::WakeTime pacing);
  // After the loop took a firing from Chan().
  void SetRead();
  [[nodiscard]] base::Chan<base::Time>& Chan() { return timer_.Channel(); }
  void Stop();
  // What the timer is armed for; None before the first SetTimer and after Stop.
  [[nodiscard]] base::WakeTime Deadline() const { return deadline_; }

 private:
  base::Clock& clock_;
  utils::Timer timer_;
  base::WakeTime deadline_;
  std::optional<base::Time> last_;
};

}  // namespace quic
