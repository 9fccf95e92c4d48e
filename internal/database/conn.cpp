/*
 * Runs single SQL statements on one SQLite connection and turns SQLite's results into Value rows
 * and base::Error failures. Open tightens the file's permissions, opens it and sets the busy
 * timeout through Exec. Exec and Query both go through Prepare, which compiles and binds, then
 * step the statement to its end. The connection is opened without SQLite's own mutex, so callers
 * must serialise its use.
 */
#include "internal/database/conn.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace zerla::database {
namespace {

// Call this before anything else touches the connection, because a later call can overwrite its
// message. Without a connection the text is derived from the code alone.
base::Error SqliteFailure(sqlite3* db, int code) {
  return base::Error(SqliteError{code}, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

base::Result<Statement> Prepare(sqlite3* db, std::string_view sql, const std::vector<Value>& args) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // Owned before `rc` is looked at, so every return below finalizes the statement.
  Statement stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(SqliteFailure(db, rc));
  // Text holding just whitespace or comments compiles successfully to a null statement.
  if (!stmt) return std::unexpected(base::Error("empty statement"));
  // SQLite compiles the first statement and points `tail` behind it. "SELECT 1; " passes, while
  // "SELECT 1; SELECT 2" is refused instead of silently dropping the second.
  if (tail != sql.data() + sql.size() &&
      std::string_view(tail).find_first_not_of(" \t\n;") != std::string_view::npos) {
    return std::unexpected(base::Error("more than one statement in one call"));
  }
  // Checked up front because SQLite treats an unbound parameter as NULL without complaint.
  int expected = sqlite3_bind_parameter_count(raw);
  if (expected != static_cast<int>(args.size())) {
    return std::unexpected(
        base::Error(fmt::format("statement takes {} parameters, {} given", expected, args.size())));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1.
    int index = static_cast<int>(i + 1);
    const ValueData& d = args[i].Data();
    if (const auto* v = std::get_if<int64_t>(&d)) {
      rc = sqlite3_bind_int64(raw, index, *v);
    } else if (const auto* r = std::get_if<double>(&d)) {
      rc = sqlite3_bind_double(raw, index, *r);
    } else if (const auto* s = std::get_if<std::string>(&d)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement doesn't depend on the
      // lifetime of `args`.
      rc = sqlite3_bind_text64(raw, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<base::Bytes>(&d)) {
      rc = sqlite3_bind_blob64(raw, index, b->data(), b->size(), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(raw, index);
    }
    if (rc != SQLITE_OK) return std::unexpected(SqliteFailure(db, rc));
  }
  return stmt;
}

Value ReadColumn(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return Value::FromData(int64_t{sqlite3_column_int64(s, i)});
    case SQLITE_FLOAT:
      return Value::FromData(sqlite3_column_double(s, i));
    case SQLITE_TEXT: {
      // The text is fetched before its length, the order SQLite recommends, and the explicit
      // length preserves embedded NUL characters.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return Value::FromData(std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, i))));
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
      return Value::FromData(base::Bytes(blob, blob + sqlite3_column_bytes(s, i)));
    }
    default:
      return Value();
  }
}

base::Result<void> CreatePrivateFile(const std::filesystem::path& path) {
  // Creating the file here means SQLite never creates it with a wider mode. The mode argument
  // affects new files only, hence the fchmod for existing ones.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::Wrap(base::Errno(errno), path.string()));
  int rc = ::fchmod(fd, 0600);
  // Saved because close() may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(base::Wrap(base::Errno(saved), path.string()));
  return {};
}

}  // namespace

// The low byte of an extended code is the primary code: a UNIQUE failure, 2067, gives 2067 & 0xff
// = 19, SQLITE_CONSTRAINT.
bool SqliteError::Constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }

bool IsConstraintViolation(const base::Error& err) {
  const auto* e = err.As<SqliteError>();
  return e && e->Constraint();
}

base::Result<Conn> Conn::Open(const std::filesystem::path& path, base::Duration busy_timeout) {
  if (auto created = CreatePrivateFile(path); !created) return std::unexpected(created.error());
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails. Taking ownership first closes it on
  // that path, after the error message has been read.
  Conn conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(SqliteFailure(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  // The cast truncates: anything below one millisecond becomes 0, which turns waiting off.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout).count();
  if (auto set = conn.Exec(fmt::format("PRAGMA busy_timeout = {};", ms)); !set) {
    return std::unexpected(set.error());
  }
  return conn;
}

// The source is left null so that its destructor doesn't close the handle now owned here.
Conn::Conn(Conn&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Conn::~Conn() {
  if (db_) sqlite3_close_v2(db_);
}

base::Result<int64_t> Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  auto stmt = Prepare(db_, sql, args);
  if (!stmt) return std::unexpected(stmt.error());
  int rc;
  // Rows are discarded, but stepping must go on until SQLITE_DONE for the statement to complete.
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqliteFailure(db_, rc));
  // SQLite updates this count for INSERT, UPDATE and DELETE; after other statements, such as
  // BEGIN, it still shows an earlier one.
  return sqlite3_changes64(db_);
}

base::Result<std::vector<Row>> Conn::Query(std::string_view sql, const std::vector<Value>& args) {
  auto stmt = Prepare(db_, sql, args);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Row> rows;
  int columns = sqlite3_column_count(stmt->get());
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    Row row;
    row.reserve(columns);
    for (int i = 0; i < columns; ++i) row.push_back(ReadColumn(stmt->get(), i));
    rows.push_back(std::move(row));
  }
  // An error partway discards the rows already collected, so callers never get a partial result.
  if (rc != SQLITE_DONE) return std::unexpected(SqliteFailure(db_, rc));
  return rows;
}

}  // namespace zerla::database
