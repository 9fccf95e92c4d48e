#pragma once

#include <nlohmann/json.hpp>

namespace zerla::eventReceiver {

// Answers one request {"event": name, "data": payload}. The names are matched exactly. Replies
// built here carry "error" (empty text on success); a handler's reply is passed on as it
// returns it. "ZerlaAgent-Down" sends SIGTERM to this process. Thread-safe.
[[nodiscard]] nlohmann::json handleEvent(const nlohmann::json& request);

}  // namespace zerla::eventReceiver
