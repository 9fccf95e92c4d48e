#pragma once

// The client of the local event socket: command-line processes, and code inside the daemon,
// send one named event to the daemon and wait for its reply.

#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace zerla::eventSender {

// How long SendEvent waits for the reply once the request is written.
inline constexpr base::Duration kReplyTimeout = base::seconds(30);

struct SendEventResult {
  nlohmann::json reply = nlohmann::json::object();  // empty unless the daemon answered
  std::optional<base::Error> error;
};

// Sends `request` ({"event": name, "data": payload}) to the daemon and returns its reply.
// Errors: "socket file %s does not exist" (nothing is at the path; no connection is tried),
// "failed to connect to socket: %v", "failed to write to socket: %v", "failed to decode
// response data: %v" (also when no reply came within kReplyTimeout on `clock`), and
// "error: %s" when the reply holds a non-empty "error" text (the reply is returned too).
// Blocks the calling thread; thread-safe.
[[nodiscard]] SendEventResult SendEvent(const nlohmann::json& request,
                                        base::Clock& clock = base::RealClock());

}  // namespace zerla::eventSender
