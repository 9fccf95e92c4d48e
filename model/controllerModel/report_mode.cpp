/*
 * Maps a report mode, and for "auto" the time the last report took, to the wait before the next
 * one.
 */
#include "model/controllerModel/report_mode.h"

namespace zerla::controllerModel {

base::Duration ReportMode::GetDuration(base::Duration last_report) const {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (Mode == "immediate") return seconds(5);
  if (Mode == "asynchronous") return seconds(60);
  if (Mode == "auto") {
    // The bounds are exclusive and tested in rising order: 99 ms gives 5 s, 100 ms gives 30 s.
    if (last_report < milliseconds(100)) return seconds(5);
    if (last_report < milliseconds(300)) return seconds(30);
    return seconds(60);
  }
  return seconds(30);
}

}  // namespace zerla::controllerModel
