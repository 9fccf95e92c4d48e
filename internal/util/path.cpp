/*
 * Tests for paths and creates directories. EnsureDirExists picks the directory from the form of
 * the path, then MakeDirs climbs to the nearest existing ancestor and creates the missing levels
 * on its way back down.
 */
#include "internal/util/path.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace zerla::util {
namespace {

// The path without its last element: "a/b/c" -> "a/b", "/a" -> "/", "a" -> ".".
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Repeated slashes go too: "a//b" gives "a".
  size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

bool NamesAFile(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') return false;
    if (path[i] == '.') return true;
  }
  return false;
}

base::Result<void> MakeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::Wrap(base::Errno(ENOTDIR), fmt::format("mkdir {}", path)));
  }
  std::string parent = Dir(path);
  // "/" and "." are their own parents, which ends the recursion.
  if (parent != path) {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  // EEXIST is expected: for "run/x/" the parent is "run/x", so the recursion has already made it.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("mkdir {}", path)));
  }
  return {};
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<void> EnsureDirExists(const std::string& path) {
  std::string dir = NamesAFile(path) ? Dir(path) : path;
  if (PathExists(dir)) return {};
  if (auto made = MakeDirs(dir); !made) {
    return std::unexpected(base::Errorf("failed to create directory {}: {}", dir, made.error()));
  }
  return {};
}

}  // namespace zerla::util
