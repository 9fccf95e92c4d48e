#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/result.h"

// Small YAML helpers shared by the configuration file and the profile list. The YAML library
// reports failures by exceptions; these turn them into errors.
namespace zerla::config {

// Parses one document. An empty document is a null node; a mapping that holds a key twice is an
// error.
base::Result<YAML::Node> ParseYaml(std::string_view text);

// The text of `map[key]`: "" when the key is missing or null; an error when the value is a
// mapping or a sequence.
base::Result<std::string> TextAt(const YAML::Node& map, std::string_view key);

// Checks that `node` is a mapping or null (null reads as an empty mapping).
base::Result<void> ExpectMap(const YAML::Node& node, std::string_view what);

// Refuses a value that is not valid UTF-8 or holds a Unicode noncharacter: the emitter would
// silently replace those bytes, so the file would no longer hold what was written.
base::Result<void> CheckStorableText(std::string_view key, std::string_view value);

// The emitter's text, or its error.
base::Result<std::string> EmittedText(const YAML::Emitter& out);

}  // namespace zerla::config
