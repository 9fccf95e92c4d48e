#pragma once

// One request to another node and the check of its reply, shared by the exchange's remote
// paths.

#include <optional>
#include <string>
#include <string_view>

#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/exchange.h"
#include "internal/dataPlane/agentToAgent/records.h"
#include "internal/dataPlane/agentToAgent/transport.h"

namespace zerla::agentToAgent {

// Sends the request; nullopt when the node could not be asked (the caller's offline path).
// Otherwise the reply's record, with the reply's failure: it must be a CtlMsg typed as the
// request followed by "Response" ("unexpected response type"), its data the record; a non-empty
// `error` becomes the failure, its text exactly, the record beside it.
template <typename Out>
[[nodiscard]] std::optional<Outcome<Out>> Ask(const Node& node, std::string_view type,
                                              std::optional<base::Bytes> payload,
                                              const std::string& target) {
  auto bytes = sendCtlMsgWithResponse(node, type, std::move(payload), target);
  if (!bytes) return std::nullopt;
  auto reply = DecodeCtlMsg(*bytes);
  if (!reply) return Outcome<Out>{.error = reply.error()};
  if (reply->ctl_type != ResponseType(type)) {
    return Outcome<Out>{.error = base::Error("unexpected response type")};
  }
  auto out = DecodeRecord<Out>(reply->data);
  if (!out) return Outcome<Out>{.error = out.error()};
  if (!reply->error.empty()) return Outcome<Out>{.value = *out, .error = base::Error(reply->error)};
  return Outcome<Out>{.value = *out};
}

// A read of another node: Ask without payload, `status` true when the reply carried no failure.
template <typename Out>
[[nodiscard]] std::optional<Outcome<Out>> AskRead(const Node& node, std::string_view type,
                                                  const std::string& target) {
  auto reply = Ask<Out>(node, type, std::nullopt, target);
  if (reply && !reply->error) reply->value.status = true;
  return reply;
}

// A change on another node: true unless the reply carried a failure.
[[nodiscard]] inline std::optional<Outcome<bool>> AskChange(const Node& node, std::string_view type,
                                                            base::Bytes payload,
                                                            const std::string& target) {
  auto reply = Ask<Output>(node, type, std::move(payload), target);
  if (!reply) return std::nullopt;
  return Outcome<bool>{.value = !reply->error, .error = reply->error};
}

}  // namespace zerla::agentToAgent
