/*
 * Pins down the exact bytes of management API answers, first as InterfaceConvertToBytes writes
 * them and then as APITemplate passes them on. Recorder stands in for the web server and keeps the
 * last status and body, so each case compares a whole answer as text. The final test joins the two
 * halves by feeding the output of one to the other.
 */
#include "internal/util/api_template.h"

#include <gtest/gtest.h>

#include "internal/util/json.h"

namespace zerla::util {
namespace {

struct Recorder final : APIResponder {
  void Respond(int s, std::string b) override {
    status = s;
    body = std::move(b);
  }
  int status = 0;
  std::string body;
};

struct Output {
  bool status = true;
  std::string name;
};
// The ordered JSON type keeps status ahead of name, so a test can tell written order from sorted
// order.
void to_json(nlohmann::ordered_json& json, const Output& o) {
  json = nlohmann::ordered_json{{"status", o.status}, {"name", o.name}};
}

TEST(InterfaceConvertToBytesTest, FieldOrderHTMLEscapesAndNewline) {
  // The bytes E2 80 A8 are U+2028 in UTF-8, which comes out as an escape just like <, > and &. The
  // trailing newline is part of the output.
  EXPECT_EQ(InterfaceConvertToBytes(Output{true, "<a&b>\xE2\x80\xA8"}),
            "{\"status\":true,\"name\":\"\\u003ca\\u0026b\\u003e\\u2028\"}\n");
  EXPECT_EQ(InterfaceConvertToBytes(ErrorMsg{false, "no such profile"}),
            "{\"status\":false,\"err_message\":\"no such profile\"}\n");
  // FF can't occur in UTF-8, so it is replaced by U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(InterfaceConvertToBytes(std::string("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"\n");
}

TEST(APITemplateTest, AnswersByErrorAndStatus) {
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    std::string body;
    int status;
    std::string answer;
  };
  // In the second case 9007199254740993 is 2^53 + 1, which no double can hold, so it comes back as
  // ...992, and 2.0 loses its fraction. The third case shows that "extra" is dropped when status
  // is false.
  const Case cases[] = {
      {"error wins over the body", base::Error("failed to read config file: denied"),
       R"({"status":true})", 503,
       R"({"status":false,"err_message":"failed to read config file: denied"})"},
      {"true: keys sorted, numbers through doubles", std::nullopt,
       R"({"b":1,"a":{"z":2.0,"y":9007199254740993},"status":true})", 200,
       R"({"a":{"y":9007199254740992,"z":2},"b":1,"status":true})"},
      {"false: only status and err_message", std::nullopt,
       R"({"status":false,"err_message":"peer <x> unknown","extra":1})", 200,
       R"({"status":false,"err_message":"peer \u003cx\u003e unknown"})"},
      {"not JSON", std::nullopt, "{", 503,
       R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"not an object", std::nullopt, "[1]", 503,
       R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"no boolean status", std::nullopt, R"({"status":"true"})", 503,
       R"({"status":false,"err_message":"answer has no boolean status"})"},
      {"false with a non-text err_message", std::nullopt, R"({"status":false,"err_message":5})",
       503, R"({"status":false,"err_message":"answer has no text err_message"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    APITemplate(c.err, c.body, recorder);
    EXPECT_EQ(recorder.status, c.status);
    EXPECT_EQ(recorder.body, c.answer);
  }
}

TEST(APITemplateTest, OutputWrittenByInterfaceConvertToBytesPassesThrough) {
  Recorder recorder;
  APITemplate(std::nullopt, InterfaceConvertToBytes(Output{true, "wan"}), recorder);
  EXPECT_EQ(recorder.status, 200);
  // The parser accepts the newline at the end of the input, the answer has none, and the keys
  // change from written to sorted order.
  EXPECT_EQ(recorder.body, R"({"name":"wan","status":true})");
}

}  // namespace
}  // namespace zerla::util
