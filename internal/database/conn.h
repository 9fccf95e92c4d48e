#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "internal/database/value.h"

struct sqlite3;

namespace zerla::database {

// The payload of every error SQLite reports: its extended result code.
struct SqliteError {
  int code;
  // True for UNIQUE, NOT NULL, PRIMARY KEY and other constraint failures.
  [[nodiscard]] bool Constraint() const;
};
[[nodiscard]] bool IsConstraintViolation(const base::Error& err);

using Row = std::vector<Value>;

// One SQLite connection. Not thread-safe: the handle (Db) serialises its use. Every value
// reaches SQLite as a bound parameter; `sql` is always text written in code.
class Conn {
 public:
  // Opens or creates the file. The file is created with mode 0600 and an existing file is
  // narrowed to 0600: the databases hold private keys (SQLite gives its journal the same mode).
  // Executes "PRAGMA busy_timeout = <ms>;" on the new connection.
  static base::Result<Conn> Open(const std::filesystem::path& path, base::Duration busy_timeout);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Runs one statement, returning the number of rows it changed.
  base::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs one statement and returns every row it yields (also for RETURNING).
  base::Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args = {});

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace zerla::database
