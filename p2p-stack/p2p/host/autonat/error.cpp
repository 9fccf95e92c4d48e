#include "p2p-stack/p2p/host/autonat/error.h"

#include <fmt/format.h>

namespace p2p::autonat {

base::Error NewError(ResponseStatus status, std::string text) {
  std::string message = fmt::format("AutoNAT error: {} ({})", text, ResponseStatusName(status));
  return base::Error(Error{.Status = status, .Text = std::move(text)}, std::move(message));
}

const Error* AsError(const base::Error& err) {
  // A wrapper holds its cause in Causes(); ours never has one, so a payload found without causes
  // is this error's own.
  return err.Causes().empty() ? err.As<Error>() : nullptr;
}

bool IsDialError(const base::Error& err) {
  const Error* e = AsError(err);
  return e != nullptr && e->Status == ::autonat::pb::Message::E_DIAL_ERROR;
}

bool IsDialRefused(const base::Error& err) {
  const Error* e = AsError(err);
  return e != nullptr && e->Status == ::autonat::pb::Message::E_DIAL_REFUSED;
}

}  // namespace p2p::autonat
