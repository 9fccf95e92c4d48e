#pragma once

#include <filesystem>

namespace zerla::config {

// The fixed directories of the agent, below base's file-system root (so tests can move them).

// "/etc/zerla-agent": the configuration file and the profile list.
std::filesystem::path ConfigDir();
// "/tmp/run/zerla-agent": the run-time copy of the configuration.
std::filesystem::path RunDir();
// "/etc/zerla-agent/db": one SQLite file per profile.
std::filesystem::path DatabaseDir();

}  // namespace zerla::config
