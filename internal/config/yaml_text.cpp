#include "internal/config/yaml_text.h"

#include <fmt/format.h>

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

}  // namespace

base::Result<YAML::Node> ParseYaml(std::string_view text) {
  try {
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
