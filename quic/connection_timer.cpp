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
  deadline_ = choice;
  read_ = false;
}

bool connectionTimer::Due() const {
  if (read_ || deadline_.IsNone()) return false;
  return deadline_.IsImmediately() || *deadline_.Instant() <= clock_.Now();
}

std::optional<base::Time> connectionTimer::waitDeadline() const {
  return read_ ? std::nullopt : deadline_.Instant();
}

bool connectionTimer::Wait(base::Signal& wake) {
  if (Due()) return true;
  // A raise that comes with the deadline wins: the loop looks at the time on every pass anyway.
  return !wake.WaitUntil(clock_, waitDeadline());
}

base::Signal::WaitEnd connectionTimer::WaitOrReadable(base::Signal& wake, int fd) {
  if (Due()) return base::Signal::WaitEnd::kDeadline;
  return wake.WaitUntilReadable(fd, waitDeadline());
}

void connectionTimer::SetRead() {
  // A send-now is no instant of its own: remembering one would hold back a later alarm.
  if (!deadline_.IsNone() && !deadline_.IsImmediately()) last_ = deadline_.Instant();
  read_ = true;
}

void connectionTimer::Stop() { deadline_ = base::WakeTime::None(); }

}  // namespace quic
