/*
 * Turns a table description into SQLite statement text, and runs the two jobs that need a
 * connection: looking a table up and bringing it up to date. The builders touch no database; they
 * return text with a "?" for each value they need. The caller binds those in text order, so values
 * to set come before the parameters of `where`. The migration runs the same builders' output, so a
 * new table and a column added later share one column definition.
 */
#include "internal/database/sql.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zerla::database::sql {
namespace {

// Quotes let a name be an SQL keyword, such as "order". The name goes in unchanged, so it must
// hold no double quote of its own.
std::string Quote(std::string_view name) { return fmt::format("\"{}\"", name); }

// AUTOINCREMENT must directly follow PRIMARY KEY in SQLite's grammar, hence the order of the
// steps. `default_sql` is pasted as SQL, so a text default has to bring its own single quotes.
std::string ColumnDefinition(const ColumnInfo& c) {
  std::string def = fmt::format("{} {}", Quote(c.name), c.sql_type);
  if (c.primary_key) def += " PRIMARY KEY";
  if (c.auto_increment) def += " AUTOINCREMENT";
  if (c.not_null) def += " NOT NULL";
  if (c.default_sql) def += " DEFAULT " + *c.default_sql;
  return def;
}

// "deleted_at IS NULL AND (<where>)": soft-deleted rows never reach ordinary reads or writes.
std::string Live(std::string_view where) {
  if (where.empty()) return "\"deleted_at\" IS NULL";
  // Without the parentheses, `a = ? OR b = ?` would bind as (live AND a) OR b and let soft-deleted
  // rows through the second half.
  return fmt::format("\"deleted_at\" IS NULL AND ({})", where);
}

// Keeps the order of `t.columns`, so value i of a row returned by Select or Insert belongs to
// `t.columns[i]`.
std::string ColumnList(const TableInfo& t) {
  std::vector<std::string> names;
  for (const ColumnInfo& c : t.columns) names.push_back(Quote(c.name));
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::string CreateTable(const TableInfo& t) {
  std::vector<std::string> defs;
  for (const ColumnInfo& c : t.columns) defs.push_back(ColumnDefinition(c));
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", Quote(t.table), fmt::join(defs, ", "));
}

// SQLite refuses to add a primary key this way, and a NOT NULL column on a table with rows unless
// it has a default other than NULL.
std::string AddColumn(const TableInfo& t, const ColumnInfo& c) {
  return fmt::format("ALTER TABLE {} ADD COLUMN {}", Quote(t.table), ColumnDefinition(c));
}

std::string CreateIndex(const TableInfo& t, const IndexInfo& i) {
  std::vector<std::string> columns;
  for (const std::string& c : i.columns) columns.push_back(Quote(c));
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", i.unique ? "UNIQUE " : "",
                     Quote(i.name), Quote(t.table), fmt::join(columns, ", "));
}

std::string DropTable(const TableInfo& t) {
  return fmt::format("DROP TABLE IF EXISTS {}", Quote(t.table));
}

// `primary_key` is a position in `t.columns`, not a name. Because of the ordering, `first_only`
// gives the live row with the lowest key.
std::string Select(const TableInfo& t, std::string_view where, bool first_only) {
  return fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}{}", ColumnList(t), Quote(t.table),
                     Live(where), Quote(t.columns[t.primary_key].name),
                     first_only ? " LIMIT 1" : "");
}

std::string Count(const TableInfo& t, std::string_view where) {
  return fmt::format("SELECT count(*) FROM {} WHERE {}", Quote(t.table), Live(where));
}

// `columns` holds positions in `t.columns` and must not be empty; values are bound in its order.
// For positions {0, 2} the text has two names and two marks, while RETURNING still lists every
// column, including those SQLite filled in.
std::string Insert(const TableInfo& t, const std::vector<size_t>& columns) {
  std::vector<std::string> names;
  std::vector<std::string> marks;
  for (size_t i : columns) {
    names.push_back(Quote(t.columns[i].name));
    marks.push_back("?");
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING {}", Quote(t.table),
                     fmt::join(names, ", "), fmt::join(marks, ", "), ColumnList(t));
}

// The key alone picks the row: `deleted_at` is not tested here, unlike in UpdateWhere.
std::string UpdateByKey(const TableInfo& t, const std::vector<size_t>& columns) {
  std::vector<std::string> sets;
  for (size_t i : columns) sets.push_back(Quote(t.columns[i].name) + " = ?");
  return fmt::format("UPDATE {} SET {} WHERE {} = ?", Quote(t.table), fmt::join(sets, ", "),
                     Quote(t.columns[t.primary_key].name));
}

std::string UpdateWhere(const TableInfo& t, const std::vector<std::string>& columns,
                        std::string_view where) {
  std::vector<std::string> sets;
  for (const std::string& c : columns) sets.push_back(Quote(c) + " = ?");
  return fmt::format("UPDATE {} SET {} WHERE {}", Quote(t.table), fmt::join(sets, ", "),
                     Live(where));
}

// The deletion time is the first parameter, ahead of those of `where`. Rows already soft-deleted
// don't match, so they keep their earlier time.
std::string SoftDelete(const TableInfo& t, std::string_view where) {
  return fmt::format("UPDATE {} SET \"deleted_at\" = ? WHERE {}", Quote(t.table), Live(where));
}

// Bypasses Live, so soft-deleted rows go too. An empty `where` empties the whole table.
std::string HardDelete(const TableInfo& t, std::string_view where) {
  if (where.empty()) return fmt::format("DELETE FROM {}", Quote(t.table));
  return fmt::format("DELETE FROM {} WHERE {}", Quote(t.table), where);
}

base::Result<bool> HasTable(Conn& conn, std::string_view table) {
  auto rows = conn.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                         {std::string(table)});
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

// Stops at the first error and opens no transaction itself, so earlier steps stay unless the
// caller wraps the call in one. Running it again is harmless: each step skips what is already
// there.
base::Result<void> Migrate(Conn& conn, const TableInfo& t) {
  auto exists = HasTable(conn, t.table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    if (auto created = conn.Exec(CreateTable(t)); !created) return std::unexpected(created.error());
  } else {
    auto rows = conn.Query("SELECT name FROM pragma_table_info(?)", {t.table});
    if (!rows) return std::unexpected(rows.error());
    std::set<std::string> present;
    for (const Row& row : *rows) present.insert(internal::ToText(row[0].Data()));
    for (const ColumnInfo& c : t.columns) {
      if (present.contains(c.name)) continue;
      if (auto added = conn.Exec(AddColumn(t, c)); !added) {
        return std::unexpected(
            base::Wrap(added.error(), fmt::format("add column {} to {}", c.name, t.table)));
      }
    }
  }
  // Indexes come last because one may cover a column added just above. A unique index fails here
  // if stored rows already repeat a value.
  for (const IndexInfo& i : t.indexes) {
    if (auto made = conn.Exec(CreateIndex(t, i)); !made) return std::unexpected(made.error());
  }
  return {};
}

}  // namespace zerla::database::sql
