#include "internal/config/yaml_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

namespace zerla::config {
namespace {

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc2 ? 2 : 0;
  if (len == 0 || b0 > 0xf4 || s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  unsigned char b1 = byte(1);
  if (b0 == 0xe0 && b1 < 0xa0) return 0;  // overlong
  if (b0 == 0xed && b1 > 0x9f) return 0;  // surrogate
  if (b0 == 0xf0 && b1 < 0x90) return 0;  // overlong
  if (b0 == 0xf4 && b1 > 0x8f) return 0;  // above U+10FFFF
  return len;
}

// The code point of a well-formed sequence of `len` bytes.
uint32_t CodePoint(std::string_view s, size_t len) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  uint32_t code = static_cast<unsigned char>(s[0]) & kLeadMask[len];
  for (size_t i = 1; i < len; ++i) code = code << 6 | (static_cast<unsigned char>(s[i]) & 0x3f);
  return code;
}

// U+FDD0..U+FDEF and the last two code points of every plane.
bool IsNoncharacter(uint32_t code) {
  return (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe;
}

// Walks the parser's events to find a key that a mapping holds twice: the loaded tree keeps
// only the first, so a second value, perhaps the one meant, would be dropped unseen. Events
// name an alias once instead of repeating what it stands for, so the walk stays linear.
class DuplicateKeyFinder final : public YAML::EventHandler {
 public:
  [[nodiscard]] const std::optional<base::Error>& Found() const { return found_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Item(nullptr, {}); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Item(nullptr, {}); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    Item(&value, mark);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Item(nullptr, {});
    open_.push_back({.is_map = false, .key_next = false, .keys = {}});
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Item(nullptr, {});
    open_.push_back({.is_map = true, .key_next = true, .keys = {}});
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  struct Open {
    bool is_map;
    bool key_next;                    // in a mapping: the next item is a key
    std::map<std::string, int> keys;  // scalar keys seen, with their line
  };

  // One item of the innermost open collection; `scalar` is set for a scalar.
  void Item(const std::string* scalar, const YAML::Mark& mark) {
    if (open_.empty() || !open_.back().is_map) return;
    Open& map = open_.back();
    const bool is_key = std::exchange(map.key_next, !map.key_next);
    if (!is_key || scalar == nullptr || found_) return;
    auto [first, inserted] = map.keys.emplace(*scalar, mark.line + 1);
    if (!inserted) {
      found_ = base::Error(fmt::format("line {}: mapping key {:?} already defined at line {}",
                                       mark.line + 1, *scalar, first->second));
    }
  }

  std::vector<Open> open_;
  std::optional<base::Error> found_;
};

}  // namespace

base::Result<void> CheckStorableText(std::string_view key, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    size_t len = SequenceLength(value.substr(i));
    if (len == 0) {
      return std::unexpected(base::Error(fmt::format("{} is not valid UTF-8", key)));
    }
    if (IsNoncharacter(CodePoint(value.substr(i), len))) {
      return std::unexpected(base::Error(fmt::format("{} holds a Unicode noncharacter", key)));
    }
    i += len;
  }
  return {};
}

base::Result<YAML::Node> ParseYaml(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DuplicateKeyFinder finder;
    parser.HandleNextDocument(finder);
    if (finder.Found()) return std::unexpected(*finder.Found());
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
}

base::Result<std::string> TextAt(const YAML::Node& map, std::string_view key) {
  const YAML::Node value = map[std::string(key)];
  if (!value.IsDefined() || value.IsNull()) return std::string();
  if (!value.IsScalar()) {
    return std::unexpected(
        base::Error(fmt::format("line {}: cannot unmarshal {} into text field {}",
                                value.Mark().line + 1, KindName(value), key)));
  }
  return value.Scalar();
}

base::Result<void> ExpectMap(const YAML::Node& node, std::string_view what) {
  if (!node.IsDefined() || node.IsNull() || node.IsMap()) return {};
  return std::unexpected(base::Error(fmt::format("line {}: cannot unmarshal {} into {}",
                                                 node.Mark().line + 1, KindName(node), what)));
}

base::Result<std::string> EmittedText(const YAML::Emitter& out) {
  if (!out.good()) return std::unexpected(base::Error(out.GetLastError()));
  return std::string(out.c_str(), out.size()) + "\n";
}

}  // namespace zerla::config
