/*
 * Replaces and reads whole files through raw descriptors, turning a failed system call into an
 * error that carries errno, the operation and the path. A replacement goes to a temporary file
 * first, and the target changes only at the rename, so a failure before it leaves the old contents
 * alone.
 */
#include "internal/config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zerla::config {
namespace {

// Takes errno as it stands, so call it before any close or unlink, which could overwrite it.
base::Error SysFailure(std::string_view op, const std::filesystem::path& path) {
  return base::Wrap(base::Errno(errno), std::string(op) + " " + path.string());
}

base::Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysFailure("write", path));
    }
    // write may accept fewer bytes than offered: after 3 of 10, the loop goes on with the
    // remaining 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                   mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  // For "/etc/a.yaml" this is "/etc/.a.yaml.tmp-XXXXXX"; mkostemp overwrites the X's in place, so
  // `tmp` then names the real file. Sharing the directory keeps the rename within one file system.
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysFailure("open", tmp));
  auto fail = [&](base::Error err) -> base::Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto written = WriteAll(fd, data, tmp); !written) return fail(written.error());
  // mkostemp creates the file as 0600; fchmod sets the exact mode, unaffected by the umask.
  if (::fchmod(fd, mode) != 0) return fail(SysFailure("chmod", tmp));
  if (::fsync(fd) != 0) return fail(SysFailure("sync", tmp));
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(SysFailure("close", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error err = SysFailure("rename", path);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // The rename itself must reach the disk too.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

base::Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysFailure("open", path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = SysFailure("read", path);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zerla::config
