/*
 * Tries the PATH directories in order, then the two fallbacks, and returns the first candidate
 * that access() reports as executable.
 */
#include "base/find_program.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/fs_root.h"

namespace base {

std::optional<std::string> FindProgram(std::string_view name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The fallbacks follow the movable root; PATH entries are used as they stand.
  dirs.push_back(Path("/usr/sbin"));
  dirs.push_back(Path("/sbin"));
  for (const std::string& dir : dirs) {
    // "/bin::/usr/bin" yields an empty entry, which would otherwise become "/name".
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace base
