#pragma once

// Reading a request and writing its answer the way every management API handler does.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "internal/util/api_template.h"
#include "internal/util/json.h"
#include "internal/webServer/engine.h"

namespace zerla::features {

// A path parameter the handler needs and the request does not carry.
inline constexpr std::string_view kMissingID = "Missing id parameter";

// A body whose numbers fit the JSON but not the record of the management API: a negative or
// fractional count for an unsigned field, a fraction for an integer one. nlohmann would convert
// these silently (-1 becoming 2^64-1 seconds), so they are refused before decoding; the text names
// the key.
[[nodiscard]] std::optional<std::string> MisfitNumber(const nlohmann::json& body);

// Answers `status` with ErrorMsg `text` and stops the chain: a request the handler cannot take.
void Refuse(webServer::RequestContext& rc, int status, std::string_view text);

// The body decoded into T; a malformed body, or one that does not fit T, answers 503 ErrorMsg
// with the decoder's text and gives nullopt.
template <typename T>
[[nodiscard]] std::optional<T> Bind(webServer::RequestContext& rc) {
  std::optional<nlohmann::json> body = rc.BindJSON<nlohmann::json>();
  if (!body) return std::nullopt;
  if (std::optional<std::string> misfit = MisfitNumber(*body)) {
    Refuse(rc, 503, *misfit);
    return std::nullopt;
  }
  try {
    return body->get<T>();
  } catch (const nlohmann::json::exception&) {
    // BindJSON answers the decoder's text, without nlohmann's tag.
    return rc.BindJSON<T>();
  }
}

// Answers `record` through the answer helper: 200 with it when its status is true.
template <typename T>
void Answer(webServer::RequestContext& rc, const T& record) {
  if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
    util::APITemplate(std::nullopt, util::EncodeJSON(nlohmann::ordered_json(record)), rc);
  } else {
    util::APITemplate(std::nullopt, util::EncodeJSON(nlohmann::json(record)), rc);
  }
}

// A failed operation: 200 ErrorMsg with its text.
void AnswerError(webServer::RequestContext& rc, std::string_view text);
inline void AnswerError(webServer::RequestContext& rc, const base::Error& error) {
  AnswerError(rc, error.Message());
}

// `Output` {status}: 200 with it; a false one as an ErrorMsg with an empty message, the form a
// client expects of a refusal.
void AnswerOutput(webServer::RequestContext& rc, bool status);
// A change: its error as AnswerError, else `Output` {true}.
void AnswerDone(webServer::RequestContext& rc, const base::Result<void>& done);

// The path parameter `key`; when it is empty, a 503 kMissingID answer and "".
[[nodiscard]] std::string RequiredParam(webServer::RequestContext& rc, std::string_view key);

}  // namespace zerla::features
