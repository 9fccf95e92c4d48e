#pragma once

// The request log: one line per request, appended to the API's log file.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace zerla::webServer {

struct RequestLogEntry {
  base::WallTime time;
  int status = 0;
  base::Duration latency{};
  std::string client_ip;
  std::string method;
  std::string target;  // path and query as requested
  std::vector<std::string> errors;
};

// Where the lines go; called from each request's thread.
using RequestLogSink = std::function<void(const std::string& line)>;

// "[WEB] 2026/12/28 - 06:30:00 | 200 |      1.234ms |       127.0.0.1 | GET     \"/path\"\n"
// followed by the errors, in local time. The value of a `token` query parameter is left out.
[[nodiscard]] std::string FormatRequestLog(const RequestLogEntry& entry);

// `target` with the value of every `token` query parameter removed ("token=").
[[nodiscard]] std::string WithoutToken(std::string_view target);

// A sink that appends to `path` (created 0600: the lines name clients and paths).
[[nodiscard]] RequestLogSink AppendToFile(std::string path);

}  // namespace zerla::webServer
