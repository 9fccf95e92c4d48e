#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zerla::system {

// Reads up to `limit` bytes of the file at `path`.
[[nodiscard]] base::Result<std::string> ReadFilePath(
    const std::string& path, size_t limit = std::numeric_limits<size_t>::max());

// Reads up to `limit` bytes of the fixed system file `fixed` ("/proc/stat", "/etc/os-release")
// below the file-system root, so that tests can hand in fixtures.
[[nodiscard]] base::Result<std::string> ReadSystemFile(
    std::string_view fixed, size_t limit = std::numeric_limits<size_t>::max());

// True when the fixed system path exists below the file-system root.
[[nodiscard]] bool SystemPathExists(std::string_view fixed);

}  // namespace zerla::system
