#pragma once

#include <string>
#include <string_view>

namespace base {

// The fixed absolute paths of the system (/etc/zerla-agent, /tmp/run/zerla-agent, /var/log,
// /proc, /sys, /etc/os-release, /etc/resolv.conf, /etc/init.d, ...) are always reached through
// Path(), so that a test can move the whole tree below a temporary directory. The program never
// changes the root: it stays "/" and Path() returns the path unchanged.

// The current root, "/" unless a ScopedFsRoot is alive. Thread-safe.
[[nodiscard]] std::string FsRoot();

// `fixed`, an absolute path such as "/etc/zerla-agent", below the current root. Thread-safe.
[[nodiscard]] std::string Path(std::string_view fixed);

// Moves the root to `root` for its lifetime and puts the previous one back afterwards. For
// tests; scopes nest. Path() may run on other threads meanwhile.
class ScopedFsRoot {
 public:
  explicit ScopedFsRoot(std::string root);
  ~ScopedFsRoot();
  ScopedFsRoot(const ScopedFsRoot&) = delete;
  ScopedFsRoot& operator=(const ScopedFsRoot&) = delete;

 private:
  std::string previous_;
};

}  // namespace base
