#pragma once

// The refusal or failed dial-back a peer answered with, as the payload of a base::Error whose
// text is "AutoNAT error: <text> (<status name>)".

#include <string>

#include "base/error.h"
#include "p2p-stack/p2p/host/autonat/pb_enum.h"

namespace p2p::autonat {

struct Error {
  ResponseStatus Status = ::autonat::pb::Message::OK;
  std::string Text;
};

[[nodiscard]] base::Error NewError(ResponseStatus status, std::string text);

// The answer `err` carries itself, or nullptr. An error that merely wraps one is not recognised:
// only the direct outcome of a dial-back speaks for the peer's verdict.
[[nodiscard]] const Error* AsError(const base::Error& err);
[[nodiscard]] bool IsDialError(const base::Error& err);
[[nodiscard]] bool IsDialRefused(const base::Error& err);

}  // namespace p2p::autonat
