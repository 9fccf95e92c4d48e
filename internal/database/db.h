#pragma once

// The record layer over SQLite.
//
// A stored record type declares its table and columns once:
//
//   struct EnvRuleDB {
//     database::Model model{};                    // id, created_at, updated_at, deleted_at
//     std::string Name{};
//     std::string Action{};
//     static constexpr std::string_view TableName() { return model::kEnvRuleTable; }
//     static std::vector<database::ColumnSpec<EnvRuleDB>> Columns() {
//       return {database::Col<EnvRuleDB>("name", &EnvRuleDB::Name).Unique(),
//               database::Col<EnvRuleDB>("action", &EnvRuleDB::Action)};
//     }
//   };
//
// and is then used through a handle (see handle.h for the shared one):
//
//   db->AutoMigrate<EnvRuleDB>();              // create the table, add missing columns
//   EnvRuleDB rule{.Name = "lan"};
//   db->Create(rule);                          // INSERT ... RETURNING: sets rule.model.ID
//   db->Where<EnvRuleDB>("name = ?", {name});  // every match, in key order
//   db->First<EnvRuleDB>();                    // ErrRecordNotFound() when there is none
//   db->Update<EnvRuleDB>("name = ?", {name}, {{"action", "drop"}});
//   db->Save(rule);                            // every column by key; inserts when missing
//   db->Delete(rule);                          // soft: sets deleted_at
//   db->HardDelete<EnvRuleDB>("name = ?", {name});
//   db->Transaction([&](database::Tx& tx) -> base::Result<void> { return tx.Create(rule); });
//
// Conditions (`where`) are SQL fragments written in code with `?` marks; every value goes in
// `args` and is bound, never spliced. Reads and writes skip soft-deleted rows except
// HardDelete and Save. Results come back in key order. Errors are SQLite's own, unwrapped; a
// constraint failure answers IsConstraintViolation().
//
// Threading: a Db is safe to share between threads; it has one connection and serialises every
// call. A Transaction holds the connection until its function returns: inside it use only the
// Tx it is given (a call on the Db itself would wait for the transaction forever).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/database/conn.h"
#include "internal/database/schema.h"
#include "internal/database/sql.h"
#include "internal/database/value.h"

namespace zerla::database {

// The error First() returns when no row matches ("record not found"); test with Is().
const base::Error& ErrRecordNotFound();

// One column assignment of Update().
using Assignment = std::pair<std::string, Value>;

namespace internal {

template <Record R>
base::Result<R> Decode(const Schema<R>& s, const Row& row) {
  R record{};
  for (size_t i = 0; i < s.set.size() && i < row.size(); ++i) {
    if (auto set = s.set[i](record, row[i]); !set) {
      return std::unexpected(base::Wrap(
          set.error(), fmt::format("column {} of {}", s.info.columns[i].name, s.info.table)));
    }
  }
  return record;
}

template <Record R>
base::Result<std::vector<R>> DecodeAll(const Schema<R>& s, const std::vector<Row>& rows) {
  std::vector<R> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto record = Decode(s, row);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

template <Record R>
base::Result<const Schema<R>*> Checked() {
  const Schema<R>& s = SchemaOf<R>();
  if (s.info.invalid) return std::unexpected(*s.info.invalid);
  return &s;
}

base::WallTime Now();
bool IsKeyUnset(const Value& key);

}  // namespace internal

// The record operations, shared by the handle (Db) and an open transaction (Tx). `Self`
// provides Run(fn), which calls fn(Conn&) with the connection to use.
template <typename Self>
class RecordOps {
 public:
  // Creates the table of R when missing, adds its missing columns and indexes.
  template <Record R>
  base::Result<void> AutoMigrate() {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    return Self_().Run([&](Conn& c) { return sql::Migrate(c, (*s)->info); });
  }
  // Drops the table of R; no error when it does not exist.
  template <Record R>
  base::Result<void> DropTable() {
    auto dropped = ExecOn<R>([](const TableInfo& t) { return sql::DropTable(t); }, {});
    if (!dropped) return std::unexpected(dropped.error());
    return {};
  }
  template <Record R>
  base::Result<bool> HasTable() {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    return Self_().Run([&](Conn& c) { return sql::HasTable(c, (*s)->info.table); });
  }

  // Inserts `record` and reads the stored row back into it (RETURNING): an integer key left
  // at 0 is assigned by the database, CreatedAt / UpdatedAt become now, defaults are filled.
  template <Record R>
  base::Result<void> Create(R& record) {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    const TableInfo& t = (*s)->info;
    base::WallTime now = internal::Now();
    if (record.model.CreatedAt == base::WallTime{}) record.model.CreatedAt = now;
    record.model.UpdatedAt = now;
    std::vector<size_t> columns;
    std::vector<Value> args;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      Value v = (*s)->get[i](record);
      if (t.columns[i].auto_increment && internal::IsKeyUnset(v)) continue;
      columns.push_back(i);
      args.push_back(std::move(v));
    }
    auto rows = Self_().Run([&](Conn& c) { return c.Query(sql::Insert(t, columns), args); });
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() != 1) return std::unexpected(base::Error("insert returned no row"));
    auto stored = internal::Decode(**s, rows->front());
    if (!stored) return std::unexpected(stored.error());
    record = std::move(*stored);
    return {};
  }

  // Writes every column of `record` to the row with its key (soft-deleted or not; CreatedAt is
  // kept); inserts it when no such row exists (or when an integer key is still 0).
  template <Record R>
  base::Result<void> Save(R& record) {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    const TableInfo& t = (*s)->info;
    Value key = (*s)->get[t.primary_key](record);
    if (t.columns[t.primary_key].auto_increment && internal::IsKeyUnset(key)) return Create(record);
    record.model.UpdatedAt = internal::Now();
    std::vector<size_t> columns;
    std::vector<Value> args;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i == t.primary_key || t.columns[i].name == "created_at") continue;
      columns.push_back(i);
      args.push_back((*s)->get[i](record));
    }
    args.push_back(key);
    auto changed = Self_().Run([&](Conn& c) { return c.Exec(sql::UpdateByKey(t, columns), args); });
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return Create(record);
    return {};
  }

  // The first row (in key order) matching `where`, or ErrRecordNotFound().
  template <Record R>
  base::Result<R> First(std::string_view where = "", const std::vector<Value>& args = {}) {
    auto rows = Select<R>(where, args, true);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(ErrRecordNotFound());
    return std::move(rows->front());
  }
  // Every row matching `where`, in key order.
  template <Record R>
  base::Result<std::vector<R>> Where(std::string_view where, const std::vector<Value>& args = {}) {
    return Select<R>(where, args, false);
  }
  template <Record R>
  base::Result<std::vector<R>> Find() {
    return Select<R>("", {}, false);
  }
  template <Record R>
  base::Result<int64_t> Count(std::string_view where = "", const std::vector<Value>& args = {}) {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    auto rows = Self_().Run([&](Conn& c) { return c.Query(sql::Count((*s)->info, where), args); });
    if (!rows) return std::unexpected(rows.error());
    return internal::ToInteger(rows->front().front().Data());
  }

  // Sets the named columns (and updated_at) of every row matching `where`; returns the number
  // of rows changed. Names not declared by R are refused.
  template <Record R>
  base::Result<int64_t> Update(std::string_view where, const std::vector<Value>& args,
                               const std::vector<Assignment>& assignments) {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    const TableInfo& t = (*s)->info;
    std::vector<std::string> columns;
    std::vector<Value> all;
    for (const auto& [name, value] : assignments) {
      if (!t.Find(name) || name == "updated_at") {
        return std::unexpected(base::Error(fmt::format("no column {} in {}", name, t.table)));
      }
      columns.push_back(name);
      all.push_back(value);
    }
    columns.push_back("updated_at");
    all.push_back(internal::Now());
    all.insert(all.end(), args.begin(), args.end());
    return Self_().Run([&](Conn& c) { return c.Exec(sql::UpdateWhere(t, columns, where), all); });
  }

  // Soft deletion: marks the rows deleted; they disappear from every ordinary read.
  template <Record R>
  base::Result<int64_t> Delete(const R& record) {
    return ByKey<R>(record, [this](std::string_view where, const std::vector<Value>& args) {
      return Delete<R>(where, args);
    });
  }
  template <Record R>
  base::Result<int64_t> Delete(std::string_view where, const std::vector<Value>& args) {
    std::vector<Value> all{Value(internal::Now())};
    all.insert(all.end(), args.begin(), args.end());
    return ExecOn<R>([&](const TableInfo& t) { return sql::SoftDelete(t, where); }, all);
  }
  // Permanent deletion, soft-deleted rows included. An empty `where` empties the table.
  template <Record R>
  base::Result<int64_t> HardDelete(const R& record) {
    return ByKey<R>(record, [this](std::string_view where, const std::vector<Value>& args) {
      return HardDelete<R>(where, args);
    });
  }
  template <Record R>
  base::Result<int64_t> HardDelete(std::string_view where, const std::vector<Value>& args) {
    return ExecOn<R>([&](const TableInfo& t) { return sql::HardDelete(t, where); }, args);
  }

  // Plain statements for what records do not cover (PRAGMA, catalogue queries).
  base::Result<int64_t> Exec(std::string_view statement, const std::vector<Value>& args = {}) {
    return Self_().Run([&](Conn& c) { return c.Exec(statement, args); });
  }
  base::Result<std::vector<Row>> Query(std::string_view statement,
                                       const std::vector<Value>& args = {}) {
    return Self_().Run([&](Conn& c) { return c.Query(statement, args); });
  }

 private:
  Self& Self_() { return static_cast<Self&>(*this); }

  template <Record R>
  base::Result<std::vector<R>> Select(std::string_view where, const std::vector<Value>& args,
                                      bool first_only) {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    auto rows = Self_().Run(
        [&](Conn& c) { return c.Query(sql::Select((*s)->info, where, first_only), args); });
    if (!rows) return std::unexpected(rows.error());
    return internal::DecodeAll(**s, *rows);
  }

  template <Record R, typename Build>
  base::Result<int64_t> ExecOn(Build build, const std::vector<Value>& args) {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    return Self_().Run([&](Conn& c) { return c.Exec(build((*s)->info), args); });
  }

  template <Record R, typename Op>
  base::Result<int64_t> ByKey(const R& record, Op op) {
    auto s = internal::Checked<R>();
    if (!s) return std::unexpected(s.error());
    const TableInfo& t = (*s)->info;
    std::string where = fmt::format("\"{}\" = ?", t.columns[t.primary_key].name);
    return op(where, {(*s)->get[t.primary_key](record)});
  }
};

// An open transaction, handed to the function of Db::Transaction. Valid only inside it.
class Tx : public RecordOps<Tx> {
 public:
  explicit Tx(Conn& conn) : conn_(conn) {}
  template <typename F>
  auto Run(F&& fn) {
    return fn(conn_);
  }

 private:
  Conn& conn_;
};

struct OpenOptions {
  base::Duration busy_timeout = std::chrono::milliseconds(30000);
  // A connection older than this is closed and replaced before its next use.
  base::Duration max_lifetime = std::chrono::hours(1);
};

// A handle on one SQLite file with a single connection.
class Db : public RecordOps<Db> {
 public:
  // Opens (creating it with mode 0600 when missing) the file at `path`.
  static base::Result<std::shared_ptr<Db>> Open(std::filesystem::path path, OpenOptions options);
  // A handle whose every operation fails with `error` (a file that could not be opened).
  static std::shared_ptr<Db> Unavailable(base::Error error);

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] const std::optional<base::Error>& OpenError() const { return unavailable_; }

  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT; an error from `fn` (or a failed commit) rolls
  // everything back and is returned.
  base::Result<void> Transaction(const std::function<base::Result<void>(Tx&)>& fn);

  // Calls fn(Conn&) on the connection, serialised with every other call.
  template <typename F>
  auto Run(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    std::lock_guard lock(mu_);
    auto conn = Connection();
    if (!conn) return std::unexpected(conn.error());
    return fn(**conn);
  }

  Db(std::filesystem::path path, OpenOptions options);

 private:
  // The live connection, reopened when it has outlived max_lifetime. Needs mu_.
  base::Result<Conn*> Connection();

  std::filesystem::path path_;
  OpenOptions options_;
  std::optional<base::Error> unavailable_;
  base::Mutex mu_;
  std::optional<Conn> conn_;
  base::Time opened_at_{};
};

}  // namespace zerla::database
