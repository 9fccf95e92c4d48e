/*
 * Opens the active database on first use and hands out one shared handle to it. Get returns the
 * cached handle or runs OpenOnce, which checks the name, prepares the directory and opens the
 * file. Select empties the cache, so the next Get opens the new name. One mutex guards both the
 * name and the cache, and the free functions at the end go to a single process-wide SharedHandle.
 */
#include "internal/database/handle.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/select.h"
#include "internal/config/paths.h"

namespace zerla::database {
namespace {

base::Result<void> EnsurePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(base::Wrap(base::Errno(ec.value()), dir.string()));
  // create_directories leaves the mode of an existing directory alone and applies the umask to a
  // new one, so the mode is set explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), dir.string()));
  }
  return {};
}

}  // namespace

base::Result<void> CheckDatabaseName(std::string_view name) {
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos) {
    return {};
  }
  return std::unexpected(base::Error(fmt::format("invalid database name {:?}", name)));
}

SharedHandle::SharedHandle(HandleConfig config) : config_(std::move(config)) {}

base::Result<std::shared_ptr<Db>> SharedHandle::OpenOnce() {
  if (auto ok = CheckDatabaseName(active_name_); !ok) return std::unexpected(ok.error());
  std::filesystem::path dir = config_.dir();
  if (auto made = EnsurePrivateDir(dir); !made) return std::unexpected(made.error());
  return Db::Open(dir / active_name_, config_.open);
}

std::shared_ptr<Db> SharedHandle::Get() {
  std::lock_guard lock(mu_);
  if (cached_) return cached_;
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < config_.attempts; ++attempt) {
    // The wait happens with mu_ held: with the defaults, 5 attempts mean 4 waits of 2 s, and other
    // callers, Select included, block for those 8 s.
    if (attempt > 0 && config_.sleep) config_.sleep(config_.retry_wait);
    auto opened = OpenOnce();
    if (opened) {
      cached_ = std::move(*opened);
      return cached_;
    }
    last = opened.error();
  }
  // last is empty only when attempts is 0 or less, as the loop then never runs.
  return Db::Unavailable(base::Errorf("failed to open database {}: {}", active_name_,
                                      last.value_or(base::Error("no attempt made"))));
}

void SharedHandle::Select(std::string name) {
  std::lock_guard lock(mu_);
  cached_.reset();
  active_name_ = std::move(name);
}

std::string SharedHandle::ActiveName() const {
  std::lock_guard lock(mu_);
  return active_name_;
}

namespace {

SharedHandle& Process() {
  static SharedHandle handle(HandleConfig{
      .dir = [] { return config::DatabaseDir(); },
      .sleep =
          [](base::Duration d) {
            base::Select().OnDeadline(base::RealClock().Now() + d, [] {}).Wait();
          },
      .open = {},
  });
  return handle;
}

}  // namespace

std::shared_ptr<Db> Database() { return Process().Get(); }
void SetActiveDatabase(std::string name) { Process().Select(std::move(name)); }
std::string ActiveDatabaseName() { return Process().ActiveName(); }

}  // namespace zerla::database
