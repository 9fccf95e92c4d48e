/*
 * Builds the agent's directories anew on each call, so a moved file-system root applies to later
 * calls.
 */
#include "internal/config/paths.h"

#include "base/fs_root.h"

namespace zerla::config {

std::filesystem::path ConfigDir() { return base::Path("/etc/zerla-agent"); }
std::filesystem::path RunDir() { return base::Path("/tmp/run/zerla-agent"); }
std::filesystem::path DatabaseDir() { return base::Path("/etc/zerla-agent/db"); }

}  // namespace zerla::config
