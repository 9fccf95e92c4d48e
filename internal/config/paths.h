#pragma once

#include <filesystem>
#include <string_view>

namespace zerla::config {

// The fixed directories of the agent. Every fixed path goes through FixedPath so that tests can
// move the whole tree below a temporary root.
std::filesystem::path FixedPath(std::string_view absolute);

// "/etc/zerla-agent": the configuration file and the profile list.
std::filesystem::path ConfigDir();
// "/tmp/run/zerla-agent": the run-time copy of the configuration.
std::filesystem::path RunDir();
// "/etc/zerla-agent/db": one SQLite file per profile.
std::filesystem::path DatabaseDir();

// Moves every fixed path below `root` for the lifetime of the object (tests only; not
// thread-safe against concurrent FixedPath calls).
class ScopedRoot {
 public:
  explicit ScopedRoot(std::filesystem::path root);
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace zerla::config
