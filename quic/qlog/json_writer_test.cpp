/*
 * Checks the exact text JsonWriter appends. One test runs a table of values, each through its own
 * writer, and the other nests containers and also hands the result to an independent JSON parser.
 */
#include "quic/qlog/json_writer.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quic::qlog {
namespace {

TEST(QlogJsonWriterTest, NumbersAndStrings) {
  struct Case {
    const char* name;
    void (*write)(JsonWriter&);
    const char* want;
  };
  const Case cases[] = {
      {"fraction", [](JsonWriter& w) { w.Float(1.5); }, "1.5"},
      {"whole double", [](JsonWriter& w) { w.Float(3.0); }, "3"},
      {"shortest digits", [](JsonWriter& w) { w.Float(0.1); }, "0.1"},
      {"small, no exponent", [](JsonWriter& w) { w.Float(1e-7); }, "0.0000001"},
      {"large, no exponent", [](JsonWriter& w) { w.Float(1e21); }, "1000000000000000000000"},
      {"negative", [](JsonWriter& w) { w.Float(-2.5); }, "-2.5"},
      {"integers", [](JsonWriter& w) { w.BeginArray().Int(-1).Uint(~uint64_t{0}).EndArray(); },
       "[-1,18446744073709551615]"},
      {"control byte", [](JsonWriter& w) { w.String("\x01"); }, R"("\u0001")"},
      {"short escapes", [](JsonWriter& w) { w.String("\b\t\n\f\r\x1f"); }, R"("\b\t\n\f\r\u001f")"},
      {"quote and backslash", [](JsonWriter& w) { w.String("a\"b\\c"); }, R"("a\"b\\c")"},
      {"DEL, UTF-8 and a stray byte as they are",
       [](JsonWriter& w) { w.String("\x7f\xc3\xa9\xff"); }, "\"\x7f\xc3\xa9\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh string and writer for each case: the writer appends and remembers its nesting, so
    // sharing one would mix the cases.
    std::string out;
    JsonWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.want);
  }
}

TEST(QlogJsonWriterTest, NestingKeepsCallOrderAndIsCompact) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  // The keys go in as z, a, m and must come out in that order; a writer that sorted them would put
  // a first.
  w.Key("z").Int(1);
  // The empty containers come first in the array because each must still count as an element, or
  // the comma after it would be missing.
  w.Key("a").BeginArray().BeginArray().EndArray().BeginObject().EndObject().Bool(false).EndArray();
  w.Key("m").BeginObject().Key("k").String("v").Key("j").Bool(true).EndObject();
  w.EndObject();
  EXPECT_EQ(out, R"({"z":1,"a":[[],{},false],"m":{"k":"v","j":true}})");
  EXPECT_EQ(nlohmann::json::parse(out)["m"]["k"], "v");
}

}  // namespace
}  // namespace quic::qlog
