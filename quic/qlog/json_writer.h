#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quic::qlog {

// Writes compact JSON into a string as it is called: keys in call order, no spaces, numbers in
// plain decimal, strings escaped byte by byte (a trace repeats what peers sent, which need not
// be UTF-8, and must show it as sent). The caller nests the calls correctly: a key only inside
// an object and before each of its values. Not thread-safe.
class JsonWriter {
 public:
  // Appends to `out`, which outlives the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value in the open object.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  // The fewest digits that read back as the same double, never an exponent: 1.5, 3, 0.0000001.
  JsonWriter& Float(double value);
  JsonWriter& Bool(bool value);

 private:
  // The comma between two members or elements.
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Quoted(std::string_view text);

  std::string& out_;
  // One entry per open container: whether it holds anything yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

}  // namespace quic::qlog
