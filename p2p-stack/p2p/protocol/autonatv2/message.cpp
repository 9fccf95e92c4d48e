/*
 * Picks the member a Message holds and renders messages as one-line log text. The typed getters
 * test presence first and return a pointer into the message, or null; GetMsg and the Message
 * overload of Text are built on them. Each Text overload collects its non-default fields in a
 * FieldList, and the Message overload wraps the member's own text in braces under the member's
 * name. Returned pointers last only as long as the member stays set in a live message.
 */
#include "p2p-stack/p2p/protocol/autonatv2/message.h"

#include <fmt/format.h>

#include "base/text.h"

namespace p2p::autonatv2 {
namespace {

// Fields joined by single spaces, as the text format's one-line form writes them.
class FieldList {
 public:
  // The separator depends on earlier output, not on the field's position, so fields left out leave
  // no stray spaces.
  void Add(std::string_view name, std::string_view value) {
    if (!out_.empty()) out_ += ' ';
    out_ += fmt::format("{}:{}", name, value);
  }
  // Zero is skipped, so a log line does not tell an explicit 0 from an absent field: an `addrIdx`
  // of 0 is not printed.
  template <typename Int>
  void AddNumber(std::string_view name, Int value) {
    if (value != 0) Add(name, fmt::to_string(value));
  }
  // `value_name` comes from a generated _Name function, which gives "" for a value the schema
  // does not know.
  void AddEnum(std::string_view name, int value, const std::string& value_name) {
    if (value != 0) Add(name, value_name.empty() ? fmt::to_string(value) : value_name);
  }
  // Moves the text out, so this is the last call on a list.
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Doubled braces are literal in a format string, so the body `nonce:9` becomes `{nonce:9}`.
std::string Nested(std::string_view body) { return fmt::format("{{{}}}", body); }

}  // namespace

const pb::DialRequest* GetDialRequest(const pb::Message* msg) {
  return msg != nullptr && msg->has_dialrequest() ? &msg->dialrequest() : nullptr;
}

const pb::DialResponse* GetDialResponse(const pb::Message* msg) {
  return msg != nullptr && msg->has_dialresponse() ? &msg->dialresponse() : nullptr;
}

const pb::DialDataRequest* GetDialDataRequest(const pb::Message* msg) {
  return msg != nullptr && msg->has_dialdatarequest() ? &msg->dialdatarequest() : nullptr;
}

const pb::DialDataResponse* GetDialDataResponse(const pb::Message* msg) {
  return msg != nullptr && msg->has_dialdataresponse() ? &msg->dialdataresponse() : nullptr;
}

// A Message holds at most one member, so the order of these tests does not affect the result.
const google::protobuf::MessageLite* GetMsg(const pb::Message* msg) {
  if (const auto* m = GetDialRequest(msg)) return m;
  if (const auto* m = GetDialResponse(msg)) return m;
  if (const auto* m = GetDialDataRequest(msg)) return m;
  if (const auto* m = GetDialDataResponse(msg)) return m;
  return nullptr;
}

std::string Text(const pb::Message& msg) {
  FieldList fields;
  // Presence decides here, not content: an empty dial request still prints as `dialRequest:{}`,
  // while a Message with no member gives an empty string.
  if (const auto* m = GetDialRequest(&msg)) fields.Add("dialRequest", Nested(Text(*m)));
  if (const auto* m = GetDialResponse(&msg)) fields.Add("dialResponse", Nested(Text(*m)));
  if (const auto* m = GetDialDataRequest(&msg)) {
    fields.Add("dialDataRequest", Nested(Text(*m)));
  }
  if (const auto* m = GetDialDataResponse(&msg)) {
    fields.Add("dialDataResponse", Nested(Text(*m)));
  }
  return fields.Take();
}

std::string Text(const pb::DialRequest& msg) {
  FieldList fields;
  // Every address gets its own `addrs` entry, and an empty one still shows, as empty quotes. The
  // bytes are binary and come from a peer, so quoting keeps control characters out of the log
  // line.
  for (const std::string& addr : msg.addrs()) fields.Add("addrs", base::Quote(addr));
  fields.AddNumber("nonce", msg.nonce());
  return fields.Take();
}

std::string Text(const pb::DialResponse& msg) {
  FieldList fields;
  // E_INTERNAL_ERROR is the zero value, so a response with that status prints no `status` at all;
  // the same goes for UNUSED in `dialStatus`.
  fields.AddEnum("status", msg.status(), pb::DialResponse::ResponseStatus_Name(msg.status()));
  fields.AddNumber("addrIdx", msg.addridx());
  fields.AddEnum("dialStatus", msg.dialstatus(), pb::DialStatus_Name(msg.dialstatus()));
  return fields.Take();
}

std::string Text(const pb::DialDataRequest& msg) {
  FieldList fields;
  fields.AddNumber("addrIdx", msg.addridx());
  fields.AddNumber("numBytes", msg.numbytes());
  return fields.Take();
}

std::string Text(const pb::DialDataResponse& msg) {
  FieldList fields;
  if (!msg.data().empty()) fields.Add("data", fmt::format("<{} bytes>", msg.data().size()));
  return fields.Take();
}

std::string Text(const pb::DialBack& msg) {
  FieldList fields;
  fields.AddNumber("nonce", msg.nonce());
  return fields.Take();
}

std::string Text(const pb::DialBackResponse& msg) {
  FieldList fields;
  // OK is zero here, so a successful response gives an empty string.
  fields.AddEnum("status", msg.status(), pb::DialBackResponse::DialBackStatus_Name(msg.status()));
  return fields.Take();
}

}  // namespace p2p::autonatv2
