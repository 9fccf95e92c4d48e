/*
 * Turns the record of one request into log text and appends it to a file. FormatRequestLog passes
 * the target through WithoutToken before quoting it, and the sink then writes the finished text as
 * it stands. The sink keeps nothing but the path.
 */
#include "internal/webServer/request_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unique_fd.h"

namespace zerla::webServer {

std::string WithoutToken(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    // The "=" must follow the name directly, so "tokens=1" stays whole, while a bare "token" comes
    // out as "token=".
    if (pair == "token" || pair.starts_with("token=")) {
      out.append("token=");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string FormatRequestLog(const RequestLogEntry& entry) {
  const time_t seconds = std::chrono::system_clock::to_time_t(entry.time);
  tm local{};
  localtime_r(&seconds, &local);
  base::Duration latency = entry.latency;
  // Above a minute the fraction is dropped to keep the column narrow: 2m1.5s is logged as 2m1s.
  if (latency > base::minutes(1)) latency = std::chrono::duration_cast<base::seconds>(latency);
  std::string line = fmt::format(
      "[WEB] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} | {:>3} | {:>13} | {:>15} | {:<7} {}\n",
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
      local.tm_sec, entry.status, base::DurationString(latency), entry.client_ip, entry.method,
      base::Quote(WithoutToken(entry.target)));
  for (size_t i = 0; i < entry.errors.size(); ++i) {
    line += fmt::format("Error #{:02}: {}\n", i + 1, entry.errors[i]);
  }
  return line;
}

RequestLogSink AppendToFile(std::string path) {
  return [path = std::move(path)](const std::string& line) {
    // Opening for each line creates the file again after it was moved away, and O_APPEND puts
    // every write at the current end, so request threads do not overwrite each other.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return;  // a log that cannot be written must not take the request down with it
    // write() may take only part of the line; the loop goes on from there.
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };
}

}  // namespace zerla::webServer
