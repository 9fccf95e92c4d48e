#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/result.h"

namespace zerla::config {

// Replaces `path` with `data` so that a crash leaves either the old or the new file, never a
// truncated one: a temporary file in the same directory, written, given `mode`, synced, then
// renamed over `path` and the directory synced.
base::Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                   mode_t mode);

// The whole file; a missing file answers IsErrno(err, ENOENT).
base::Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace zerla::config
