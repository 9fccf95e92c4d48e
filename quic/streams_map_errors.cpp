/*
 * Builds the stream tables' errors and turns stream numbers into IDs at the end. A table knows
 * only numbers, so format and numbers travel apart until convertStreamError gets the type and
 * initiator.
 */
#include "quic/streams_map_errors.h"

#include <utility>

#include <fmt/args.h>
#include <fmt/format.h>

namespace quic {

base::Error NewStreamLimitReachedError() {
  return base::Error(StreamLimitReachedError{}, "too many open streams");
}

base::Error NewStreamOpenErr(base::Error cause) {
  const bool temporary = cause.As<StreamLimitReachedError>() != nullptr;
  // Read before the cause is moved into the new error, as is `temporary`.
  std::string message = cause.Message();
  return base::Error::WithCauses(streamOpenErr{temporary}, std::move(message), {std::move(cause)});
}

base::Error NewStreamError(std::string format, std::vector<protocol::StreamNum> nums) {
  std::string message = format;
  return base::Error(streamError{std::move(format), std::move(nums)}, std::move(message));
}

base::Error convertStreamError(base::Error err, protocol::StreamType type,
                               protocol::Perspective initiator) {
  const auto* se = err.As<streamError>();
  if (se == nullptr) return err;
  fmt::dynamic_format_arg_store<fmt::format_context> ids;
  // For client-initiated bidirectional streams, number 101 becomes ID 400.
  for (protocol::StreamNum num : se->nums) ids.push_back(num.StreamID(type, initiator).value);
  return base::Error(fmt::vformat(se->format, ids));
}

const base::Error& Err0RTTRejected() {
  // Left undestroyed, so the reference stays valid during static destruction.
  static const base::Error& err = *new base::Error("0-RTT rejected");
  return err;
}

}  // namespace quic
