#pragma once

#include <string>

#include "base/result.h"

namespace zerla::util {

// True when a status query on `path` succeeds (symbolic links followed); false for every
// failure, not only for a missing path.
[[nodiscard]] bool PathExists(const std::string& path);

// Makes sure a directory exists, with its missing parents, mode 0755 (less the umask). A path
// whose last element holds a "." ("/etc/zerla-agent/config.yaml", "/var/lib/x.d") names a file:
// its directory is made instead. A path ending in "/" is a directory.
[[nodiscard]] base::Result<void> EnsureDirExists(const std::string& path);

}  // namespace zerla::util
