/*
 * Turns the outcome of an operation into one JSON answer for a web client. APITemplate checks the
 * error first, then the shape of the body, then its status, and each path ends in exactly one
 * Respond call. Refusals go through Fail, so they share one form.
 */
#include "internal/util/api_template.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "internal/util/json.h"

namespace zerla::util {
namespace {

void Fail(APIResponder& responder, std::string text) {
  responder.Respond(503, EncodeJSON(nlohmann::ordered_json(ErrorMsg{false, std::move(text)})));
}

// Every number as a double would carry it: integers above 2^53 lose their low bits, and an
// integral double prints without a fraction ("5", not "5.0").
void PassThroughDouble(nlohmann::json& value) {
  constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
  if (value.is_structured()) {
    for (auto& item : value) PassThroughDouble(item);
    return;
  }
  if (!value.is_number()) return;
  double d = value.get<double>();
  // The range is checked before the cast because converting a double that does not fit is
  // undefined. The upper bound is strict, as 2^63 itself is one too many for int64_t.
  if (std::trunc(d) == d && d >= -kInt64Bound && d < kInt64Bound) {
    value = static_cast<int64_t>(d);
  } else if (std::trunc(d) == d && d >= 0 && d < 2 * kInt64Bound) {
    // Whole numbers from 2^63 up to below 2^64, such as 1e19, still print as integers; larger ones
    // and fractions stay doubles.
    value = static_cast<uint64_t>(d);
  } else {
    value = d;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const ErrorMsg& msg) {
  json = nlohmann::ordered_json{{"status", msg.Status}, {"err_message", msg.Error}};
}

void APITemplate(const std::optional<base::Error>& err, std::string_view body,
                 APIResponder& responder) {
  if (err) return Fail(responder, err->Message());
  // With exceptions off, bad text yields a discarded value, which is not an object, so the next
  // check covers both cases.
  nlohmann::json decoded = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_object()) return Fail(responder, "json.Unmarshal Error");
  auto status = decoded.find("status");
  if (status == decoded.end() || !status->is_boolean()) {
    return Fail(responder, "answer has no boolean status");
  }
  if (status->get<bool>()) {
    PassThroughDouble(decoded);
    return responder.Respond(200, EncodeJSON(decoded));
  }
  auto message = decoded.find("err_message");
  if (message == decoded.end() || !message->is_string()) {
    return Fail(responder, "answer has no text err_message");
  }
  responder.Respond(
      200, EncodeJSON(nlohmann::ordered_json(ErrorMsg{false, message->get<std::string>()})));
}

}  // namespace zerla::util
