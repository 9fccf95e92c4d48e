#pragma once

// The build record CMake makes when the build is configured: the program's module path and
// version, and the source revision with whether the tree had uncommitted changes.

#include <optional>
#include <string>

namespace base {

// The version a development build records.
inline constexpr const char* kDevelVersion = "(devel)";

struct BuildInfo {
  std::string ModulePath;
  std::string Version;  // kDevelVersion for a development build
  std::string Revision;
  bool Modified = false;
};

// What the build recorded; none when it recorded no module.
[[nodiscard]] std::optional<BuildInfo> ReadBuildInfo();

}  // namespace base
