#pragma once

#include "base/timer.h"

namespace quic::utils {

// The deadline timer of a connection's run loop and of one blocking stream read or write.
// base::Timer has exactly the semantics they need: Reset to the deadline already set while its
// firing is unread changes nothing (a loop that re-arms on every pass neither loses nor doubles a
// firing); after the owner took the firing from Channel() it calls SetRead(), so that the next
// Reset re-arms even for the same deadline; Reset(std::nullopt) never fires. A Timer belongs to
// one thread.
using Timer = base::Timer;

}  // namespace quic::utils
