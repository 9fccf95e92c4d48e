#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zerla::util {

// The management API's error body: {"status": false, "err_message": "..."}.
struct ErrorMsg {
  bool Status = false;
  std::string Error;
};
void to_json(nlohmann::ordered_json& json, const ErrorMsg& msg);

// Where an answer goes: the web server's request context implements it.
class APIResponder {
 public:
  virtual ~APIResponder() = default;
  // `body` is JSON.
  virtual void Respond(int status, std::string body) = 0;
};

// Writes one management API answer. An error answers 503 with ErrorMsg. Otherwise `body` (an
// operation's output or an ErrorMsg, as InterfaceConvertToBytes wrote it) must be a JSON object
// with a boolean "status": true answers 200 with the object re-encoded, keys sorted and numbers
// passed through double precision; false answers 200 with only its text "err_message". A body
// that breaks these rules answers 503 with ErrorMsg saying why.
void APITemplate(const std::optional<base::Error>& err, std::string_view body,
                 APIResponder& responder);

}  // namespace zerla::util
