#include "quic/connection_timer.h"

namespace quic {

void connectionTimer::SetTimer(base::Time deadline, std::optional<base::Time> ackAlarm,
                               std::optional<base::Time> lossTime, base::WakeTime pacing) {
  base::WakeTime choice = base::WakeTime::At(deadline);
  for (const std::optional<base::Time>& alarm : {ackAlarm, lossTime}) {
    if (alarm && base::WakeTime::At(*alarm) < choice && (!last_ || *alarm > *last_)) {
      choice = base::WakeTime::At(*alarm);
    }
  }
  if (!pacing.IsNone() && pacing < choice) choice = pacing;

  if (choice.IsImmediately()) {
    // Keep the instant of an earlier "now" while it is unread, so that re-arming on every pass
    // neither doubles nor drops the firing.
    timer_.Reset(deadline_.IsImmediately() ? timer_.Deadline() : clock_.Now());
  } else {
    timer_.Reset(choice.Instant());
  }
  deadline_ = choice;
}

void connectionTimer::SetRead() {
  if (!deadline_.IsImmediately()) last_ = deadline_.Instant();
  timer_.SetRead();
}

void connectionTimer::Stop() {
  timer_.Stop();
  deadline_ = base::WakeTime::None();
}

}  // namespace quic
