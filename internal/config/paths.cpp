#include "internal/config/paths.h"

#include <string>
#include <utility>

namespace zerla::config {
namespace {

std::filesystem::path& Root() {
  static std::filesystem::path root = "/";
  return root;
}

}  // namespace

std::filesystem::path FixedPath(std::string_view absolute) {
  std::string_view relative = absolute;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return Root() / relative;
}

std::filesystem::path ConfigDir() { return FixedPath("/etc/zerla-agent"); }
std::filesystem::path RunDir() { return FixedPath("/tmp/run/zerla-agent"); }
std::filesystem::path DatabaseDir() { return FixedPath("/etc/zerla-agent/db"); }

ScopedRoot::ScopedRoot(std::filesystem::path root) : previous_(std::exchange(Root(), root)) {}
ScopedRoot::~ScopedRoot() { Root() = previous_; }

}  // namespace zerla::config
