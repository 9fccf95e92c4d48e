/*
 * Sends one request over a new Unix socket connection and waits for one JSON object in reply. The
 * first step that fails ends the call with an error prefix of its own, so the message tells how
 * far it got.
 */
#include "internal/eventSender/send_event.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "internal/eventSender/socket_path.h"
#include "internal/eventSender/unix_conn.h"
#include "internal/util/json.h"

namespace zerla::eventSender {

SendEventResult SendEvent(const nlohmann::json& request, base::Clock& clock) {
  const std::string path = SocketPath();
  struct stat st;
  // Only a path that is not there ends the call here; other lstat failures are left for the
  // connection attempt to report.
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return {.error = base::Error(fmt::format("socket file {} does not exist", path))};
  }
  auto conn = DialUnix(path);
  if (!conn) return {.error = base::Errorf("failed to connect to socket: {}", conn.error())};
  if (auto written = (*conn)->Write(util::EncodeJSON(request)); !written) {
    return {.error = base::Errorf("failed to write to socket: {}", written.error())};
  }
  (*conn)->SetDeadline(clock, kReplyTimeout);
  auto reply = (*conn)->ReadJSONObject();
  if (!reply) return {.error = base::Errorf("failed to decode response data: {}", reply.error())};
  auto error = reply->find("error");
  // An "error" that is not a text, such as 5, counts as success.
  if (error != reply->end() && error->is_string() &&
      !error->get_ref<const std::string&>().empty()) {
    // Copied out first, because `error` points into the reply that is moved on the next line.
    std::string text = error->get<std::string>();
    return {.reply = std::move(*reply), .error = base::Error(fmt::format("error: {}", text))};
  }
  return {.reply = std::move(*reply), .error = std::nullopt};
}

}  // namespace zerla::eventSender
