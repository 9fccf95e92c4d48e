/*
 * Holds the one process-wide signal, built on first use, that PostChange raises.
 */
#include "internal/dataPlane/agentToAgent/change_signal.h"

namespace zerla::agentToAgent {

base::Signal& ChangeSignal() {
  static base::Signal signal;
  return signal;
}

void PostChange() { ChangeSignal().Raise(); }

}  // namespace zerla::agentToAgent
