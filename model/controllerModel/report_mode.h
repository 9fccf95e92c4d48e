#pragma once

#include <string>

#include "base/time.h"

namespace zerla::controllerModel {

// The report mode the controller sends in its answer to an inventory report.
struct ReportMode {
  std::string Mode{};

  // The next report interval given how long the last report took: "immediate" 5 s,
  // "asynchronous" 60 s, "normal" and anything else 30 s; "auto" 5 s below 100 ms (negative
  // included), 30 s below 300 ms, else 60 s.
  [[nodiscard]] base::Duration GetDuration(base::Duration last_report) const;
};

}  // namespace zerla::controllerModel
