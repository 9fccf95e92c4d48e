#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/database/db.h"

namespace zerla::database {

inline constexpr std::string_view kDefaultDatabaseName = "zerla-agent.db";

struct HandleConfig {
  // The directory of the database files (created 0700 when missing, narrowed to 0700).
  std::function<std::filesystem::path()> dir;
  int attempts = 5;
  base::Duration retry_wait = std::chrono::seconds(2);
  std::function<void(base::Duration)> sleep;  // waits between attempts
  OpenOptions open;
};

// A database name comes from the profile list file: it must name a file inside the database
// directory ("invalid database name %q" otherwise).
[[nodiscard]] base::Result<void> CheckDatabaseName(std::string_view name);

// The shared handle on the active profile's database: opened on first use and cached. A failed
// open is not cached: the next call tries again. Thread-safe; callers opening at the same time
// wait for one open.
class SharedHandle {
 public:
  explicit SharedHandle(HandleConfig config);

  // The cached handle, or a new one after up to `attempts` tries. When every try failed, a
  // handle whose operations fail with the last open error.
  std::shared_ptr<Db> Get();
  // Drops the cached handle (users holding it keep it until they let go) and makes `name` the
  // active database.
  void Select(std::string name);
  [[nodiscard]] std::string ActiveName() const;

 private:
  base::Result<std::shared_ptr<Db>> OpenOnce();

  HandleConfig config_;
  mutable base::Mutex mu_;
  std::string active_name_{kDefaultDatabaseName};
  std::shared_ptr<Db> cached_;
};

// The process-wide handle on /etc/zerla-agent/db/<active name> (5 tries 2 s apart, busy
// timeout 30000 ms, one connection of at most 1 h). Every stored-record operation asks anew.
std::shared_ptr<Db> Database();
// Drops the process-wide cached handle and sets the active database name.
void SetActiveDatabase(std::string name);
std::string ActiveDatabaseName();

}  // namespace zerla::database
