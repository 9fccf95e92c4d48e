/*
 * Checks the numbers of a decoded body and writes the handlers' error and status answers.
 * MisfitNumber walks a body to its full depth and returns text for the first number its key's kind
 * cannot hold. A failure takes one of two ways out: Refuse sends a status of its own and aborts
 * the request, while AnswerError goes through Answer, the path that successful records take too.
 */
#include "api/features/answer.h"

#include <fmt/format.h>

namespace zerla::features {
namespace {

enum class Kind { kUnsigned, kInteger };

// The numeric keys of the data-plane bodies that are not JSON's doubles.
std::optional<Kind> KindOf(std::string_view key) {
  if (key == "auth_timeout") return Kind::kUnsigned;
  if (key == "mtu" || key == "rate_limit_mbps") return Kind::kInteger;
  return std::nullopt;
}

// nlohmann parses 5 as unsigned, which also counts as an integer, -1 as signed and 1.0 as a float.
// So -1 misfits auth_timeout but fits mtu, and 1500.0 misfits both. A value that is no number
// passes here and is left to the decoder.
std::optional<std::string> Misfit(std::string_view key, const nlohmann::json& value) {
  const std::optional<Kind> kind = KindOf(key);
  if (!kind || !value.is_number()) return std::nullopt;
  const bool fits =
      *kind == Kind::kUnsigned ? value.is_number_unsigned() : value.is_number_integer();
  if (fits) return std::nullopt;
  return fmt::format("cannot unmarshal number {} into field {} of type {}", value.dump(), key,
                     *kind == Kind::kUnsigned ? "uint64" : "int64");
}

}  // namespace

std::optional<std::string> MisfitNumber(const nlohmann::json& body) {
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      if (auto misfit = Misfit(key, value)) return misfit;
      if (auto nested = MisfitNumber(value)) return nested;
    }
  } else if (body.is_array()) {
    // Items carry no key, so a number standing directly in an array passes; the recursion is for
    // the objects inside it.
    for (const nlohmann::json& item : body) {
      if (auto nested = MisfitNumber(item)) return nested;
    }
  }
  return std::nullopt;
}

void AnswerError(webServer::RequestContext& rc, std::string_view text) {
  Answer(rc, util::ErrorMsg{false, std::string(text)});
}

void Refuse(webServer::RequestContext& rc, int status, std::string_view text) {
  rc.Respond(status,
             util::EncodeJSON(nlohmann::ordered_json(util::ErrorMsg{false, std::string(text)})));
  rc.AddError(std::string(text));
  rc.Abort();
}

void AnswerOutput(webServer::RequestContext& rc, bool status) {
  if (status) {
    Answer(rc, nlohmann::ordered_json{{"status", true}});
  } else {
    AnswerError(rc, "");
  }
}

void AnswerDone(webServer::RequestContext& rc, const base::Result<void>& done) {
  if (!done) return AnswerError(rc, done.error());
  AnswerOutput(rc, true);
}

std::string RequiredParam(webServer::RequestContext& rc, std::string_view key) {
  std::string value = rc.Param(key);
  // On an empty result the answer is already written and the chain aborted, so the caller must
  // return without answering again.
  if (value.empty()) Refuse(rc, 503, kMissingID);
  return value;
}

}  // namespace zerla::features
