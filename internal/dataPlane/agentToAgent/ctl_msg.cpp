#include "internal/dataPlane/agentToAgent/ctl_msg.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "p2p-stack/multiformats/multibase.h"

namespace zerla::agentToAgent {
namespace {

namespace mf = p2p::multiformats;
using Json = nlohmann::ordered_json;

// The text of a JSON string field; "" when the key is missing or null.
base::Result<std::string> Text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return std::unexpected(
        base::Error(fmt::format("{}: want a string, got {}", key, it->type_name())));
  }
  return it->get<std::string>();
}

}  // namespace

CtlType ResponseType(std::string_view request) { return fmt::format("{}Response", request); }

std::string EncodeCtlMsg(const CtlMsg& msg) {
  Json j = Json::object();
  j["ctl_type"] = msg.ctl_type;
  // Without the multibase prefix: the peer reads plain padded standard base64.
  j["data"] = msg.data ? Json(mf::MultibaseEncode(mf::Encoding::kBase64Pad, *msg.data).substr(1))
                       : Json(nullptr);
  j["error"] = msg.error;
  // An error text that is not UTF-8 is replaced rather than thrown over.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<CtlMsg> DecodeCtlMsg(base::ByteSpan bytes) {
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(base::Error("message is not JSON"));
  if (!j.is_object()) {
    return std::unexpected(
        base::Error(fmt::format("message is a JSON {}, not an object", j.type_name())));
  }
  CtlMsg msg;
  auto type = Text(j, "ctl_type");
  if (!type) return std::unexpected(type.error());
  msg.ctl_type = std::move(*type);
  auto error = Text(j, "error");
  if (!error) return std::unexpected(error.error());
  msg.error = std::move(*error);
  if (auto data = j.find("data"); data != j.end() && !data->is_null()) {
    auto text = Text(j, "data");
    if (!text) return std::unexpected(text.error());
    auto decoded = mf::MultibaseDecode(
        fmt::format("{}{}", static_cast<char>(mf::Encoding::kBase64Pad), *text));
    if (!decoded) return std::unexpected(base::Wrap(decoded.error(), "data"));
    msg.data = std::move(decoded->data);
  }
  return msg;
}

}  // namespace zerla::agentToAgent
