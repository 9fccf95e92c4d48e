/*
 * Loads a JSON fixture into a flat map from dotted path to text. A small recursive reader walks
 * the text with a single position that only moves forward, extending the path at each object level
 * and storing a value when it reaches a scalar. The first syntax error ends the whole read, and
 * the loader then reports a test failure.
 */
#include "quic/internal/handshake/testing/rfc_vectors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace quic::handshake::testing {
namespace {

// Just enough JSON for the fixtures: objects, arrays (skipped), strings with simple escapes,
// numbers and literals.
class FlatJsonReader {
 public:
  explicit FlatJsonReader(std::string text) : text_(std::move(text)) {}

  bool Read(std::map<std::string, std::string>& out) {
    // Only white space may follow the top-level value; anything else makes the read fail.
    return Value("", out) && (SkipSpace(), pos_ == text_.size());
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool Consume(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::optional<std::string> String() {
    if (!Consume('"')) return std::nullopt;
    std::string s;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      // The backslash is dropped and the next character taken as it stands, so an escaped quote
      // does not end the string, and \n yields the letter n.
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      s += text_[pos_++];
    }
    if (!Consume('"')) return std::nullopt;
    return s;
  }
  bool Value(const std::string& path, std::map<std::string, std::string>& out) {
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      // Handled apart because the loop below requires a key in each round.
      if (Consume('}')) return true;
      do {
        auto key = String();
        if (!key || !Consume(':')) return false;
        // For {"retry": {"packet": "ff"}} the inner call gets the path "retry.packet". The top
        // level has an empty path, so its keys get no leading dot.
        if (!Value(path.empty() ? *key : path + "." + *key, out)) return false;
      } while (Consume(','));
      return Consume('}');
    }
    if (c == '[') {
      ++pos_;
      // Elements are still parsed in order to find the closing bracket, but their values go into
      // this map and are dropped.
      std::map<std::string, std::string> ignored;
      if (Consume(']')) return true;
      do {
        if (!Value(path, ignored)) return false;
      } while (Consume(','));
      return Consume(']');
    }
    if (c == '"') {
      auto s = String();
      if (!s) return false;
      out[path] = *s;
      return true;
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                   text_[pos_] == '-' || text_[pos_] == '.')) {
      ++pos_;
    }
    // No character fitted, as with the comma in {"a":,}, so there is no value here.
    if (pos_ == start) return false;
    out[path] = text_.substr(start, pos_ - start);
    return true;
  }

  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

std::map<std::string, std::string> LoadVectors(std::string_view file_name) {
  // Two steps up from this source file lead to the handshake directory, so the lookup follows the
  // source tree.
  const std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "testdata" / file_name;
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> out;
  // An empty file opens without error but fails in Read, which needs at least one value.
  if (!in || !FlatJsonReader(text.str()).Read(out)) {
    ADD_FAILURE() << "cannot read fixture " << path;
    return {};
  }
  return out;
}

}  // namespace quic::handshake::testing
