/*
 * Turns column declarations into a checked table description. SchemaOf collects the columns and
 * calls FinishTable, which finds the key, merges index references by name and then has Validate
 * look over the result. A fault isn't thrown but stored in info.invalid, where later operations
 * find it. SqlLiteral renders default values as SQL text.
 */
#include "internal/database/schema.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace zerla::database {
namespace {

// Names reach SQL text (they cannot be bound), so only plain identifiers are accepted.
bool IsIdentifier(std::string_view name) {
  // The cast matters: std::isalpha is undefined for the negative values a plain char can take.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::optional<base::Error> Validate(const TableInfo& info) {
  auto bad = [&](std::string what) {
    return base::Error(fmt::format("invalid record declaration of table {}: {}", info.table, what));
  };
  if (!IsIdentifier(info.table)) return bad("bad table name");
  size_t keys = 0;
  for (size_t i = 0; i < info.columns.size(); ++i) {
    const ColumnInfo& c = info.columns[i];
    if (!IsIdentifier(c.name)) return bad(fmt::format("bad column name {:?}", c.name));
    // Also catches a record that declares created_at or another standard column, as SchemaOf adds
    // those itself.
    for (size_t j = 0; j < i; ++j) {
      if (info.columns[j].name == c.name)
        return bad(fmt::format("column {} declared twice", c.name));
    }
    if (c.primary_key) ++keys;
    // SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY column.
    if (c.auto_increment && (!c.primary_key || c.sql_type != "integer")) {
      return bad(fmt::format("column {}: auto-increment needs an integer primary key", c.name));
    }
  }
  if (keys != 1) return bad(fmt::format("{} primary keys, need exactly one", keys));
  for (const IndexInfo& index : info.indexes) {
    if (!IsIdentifier(index.name)) return bad(fmt::format("bad index name {:?}", index.name));
  }
  return std::nullopt;
}

}  // namespace

const ColumnInfo* TableInfo::Find(std::string_view column) const {
  for (const ColumnInfo& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

std::string SqlLiteral(const Value& v) {
  const ValueData& d = v.Data();
  if (std::holds_alternative<std::monostate>(d)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&d)) return fmt::to_string(*i);
  if (const auto* r = std::get_if<double>(&d)) return fmt::to_string(*r);
  if (const auto* b = std::get_if<base::Bytes>(&d)) {
    // Two hex digits per byte: the bytes 0 and 255 give X'00ff'.
    std::string out = "X'";
    for (uint8_t byte : *b) out += fmt::format("{:02x}", byte);
    return out + "'";
  }
  std::string out = "'";
  for (char c : std::get<std::string>(d)) {
    out += c;
    // A quote is doubled so it can't end the literal: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

namespace internal {

// index_refs runs parallel to info.columns: entry i holds the references of column i.
void FinishTable(TableInfo& info, const std::vector<std::vector<IndexRef>>& index_refs) {
  for (size_t i = 0; i < info.columns.size(); ++i) {
    if (info.columns[i].primary_key) info.primary_key = i;
    for (const auto& [name, unique] : index_refs[i]) {
      std::string index_name =
          name.empty() ? fmt::format("idx_{}_{}", info.table, info.columns[i].name) : name;
      auto it = std::find_if(info.indexes.begin(), info.indexes.end(),
                             [&](const IndexInfo& x) { return x.name == index_name; });
      if (it == info.indexes.end()) {
        info.indexes.push_back({index_name, unique, {info.columns[i].name}});
      } else if (it->unique != unique) {
        info.invalid = base::Error(fmt::format(
            "invalid record declaration of table {}: index {} is both unique and not unique",
            info.table, index_name));
        // Returns before the last line, which would overwrite this error with the outcome of
        // Validate.
        return;
      } else {
        // With src and dst both naming "unique", src creates the index and dst is appended, giving
        // (src, dst); the order of columns follows the declaration.
        it->columns.push_back(info.columns[i].name);
      }
    }
  }
  info.invalid = Validate(info);
}

}  // namespace internal

}  // namespace zerla::database
