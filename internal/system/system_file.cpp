/*
 * Wraps open, read and stat for system files. The fixed-path functions first map their argument
 * through base::Path, while ReadFilePath takes its path as given and does the reading for both.
 */
#include "internal/system/system_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs_root.h"
#include "base/unique_fd.h"

namespace zerla::system {

base::Result<std::string> ReadSystemFile(std::string_view fixed, size_t limit) {
  return ReadFilePath(base::Path(fixed), limit);
}

base::Result<std::string> ReadFilePath(const std::string& path, size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("open {}", path)));
  std::string text;
  char buf[4096];
  // One read may return less than asked for, so the loop runs to end of file or the limit. With
  // limit 5000 and a full first read of 4096, the second asks for 904.
  while (text.size() < limit) {
    ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, limit - text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("read {}", path)));
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  return text;
}

bool SystemPathExists(std::string_view fixed) {
  struct stat st {};
  return ::stat(base::Path(fixed).c_str(), &st) == 0;
}

}  // namespace zerla::system
