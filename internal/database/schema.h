#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "internal/database/value.h"

namespace zerla::database {

// The standard row fields every stored record embeds as its member `model`. The layer fills
// CreatedAt on insert and UpdatedAt on every write; a set DeletedAt hides the row from every
// ordinary read (soft deletion).
//
// Integer-keyed records embed Model: `id` is assigned by the database on insert, counting up
// from 1 and never reused. Text-keyed records embed Timestamps and mark their own key column
// PrimaryKey().
struct Model {
  int64_t ID = 0;
  base::WallTime CreatedAt{};
  base::WallTime UpdatedAt{};
  std::optional<base::WallTime> DeletedAt{};
};
struct Timestamps {
  base::WallTime CreatedAt{};
  base::WallTime UpdatedAt{};
  std::optional<base::WallTime> DeletedAt{};
};

// The plain description of a table, independent of the record type, from which all SQL is
// built.
struct ColumnInfo {
  std::string name;
  std::string sql_type;
  bool primary_key = false;
  bool auto_increment = false;
  bool not_null = false;
  std::optional<std::string> default_sql;  // an SQL literal rendered from a Value
};

struct IndexInfo {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // in declaration order
};

struct TableInfo {
  std::string table;
  std::vector<ColumnInfo> columns;
  size_t primary_key = 0;  // index into columns
  std::vector<IndexInfo> indexes;
  // Set when the declaration is unusable (no or two primary keys, bad identifier, ...); every
  // operation on the record type then fails with it.
  std::optional<base::Error> invalid;

  [[nodiscard]] const ColumnInfo* Find(std::string_view column) const;
};

// Renders a value as an SQL literal for DEFAULT clauses (text is quoted, quotes doubled).
std::string SqlLiteral(const Value& v);

// An index a column takes part in; an empty name means "idx_<table>_<column>".
struct IndexRef {
  std::string name;
  bool unique = false;
};

// One declared column of record type R: its name, member and constraints.
//   Col<EnvRuleDB>("name", &EnvRuleDB::Name).Unique()
//   Col<ForwardingRuleDB>("src_ip_addr", &ForwardingRuleDB::SrcIpAddr).UniqueIndex("unique")
//   Col<CfgDB>("auth_timeout", &CfgDB::AuthTimeout).Default(0)
// Columns naming the same index form one composite index, in declaration order.
template <typename R>
class ColumnSpec {
 public:
  template <Storable T>
  ColumnSpec(std::string name, T R::*member)
      : ColumnSpec(std::move(name), [member](R& r) -> T& { return r.*member; }) {}

  // A column reached through `field(record)`, for members of nested structs.
  template <typename Field, Storable T = std::remove_cvref_t<std::invoke_result_t<Field, R&>>>
  ColumnSpec(std::string name, Field field) {
    info.name = std::move(name);
    info.sql_type = std::string(Codec<T>::kSqlType);
    get = [field](const R& r) { return Value(field(const_cast<R&>(r))); };
    set = [field](R& r, const Value& v) -> base::Result<void> {
      auto got = v.As<T>();
      if (!got) return std::unexpected(got.error());
      field(r) = std::move(*got);
      return {};
    };
  }

  ColumnSpec&& PrimaryKey() && {
    info.primary_key = true;
    return std::move(*this);
  }
  ColumnSpec&& NotNull() && {
    info.not_null = true;
    return std::move(*this);
  }
  ColumnSpec&& Default(const Value& v) && {
    info.default_sql = SqlLiteral(v);
    return std::move(*this);
  }
  // A unique index of its own, "idx_<table>_<column>".
  ColumnSpec&& Unique() && {
    indexes.push_back({"", true});
    return std::move(*this);
  }
  // A plain index; without a name "idx_<table>_<column>".
  ColumnSpec&& Index(std::string name = "") && {
    indexes.push_back({std::move(name), false});
    return std::move(*this);
  }
  // A named unique index, composite when several columns name it.
  ColumnSpec&& UniqueIndex(std::string name) && {
    indexes.push_back({std::move(name), true});
    return std::move(*this);
  }

  // The declaration, taken apart by SchemaOf.
  ColumnInfo info;
  std::vector<IndexRef> indexes;
  std::function<Value(const R&)> get;
  std::function<base::Result<void>(R&, const Value&)> set;
};

template <typename R, typename Member>
ColumnSpec<R> Col(std::string name, Member member) {
  return ColumnSpec<R>(std::move(name), member);
}

// A stored record type: has a member `model` (Model or Timestamps) and says
//   static constexpr std::string_view TableName() { return model::kEnvRuleTable; }
//   static std::vector<database::ColumnSpec<EnvRuleDB>> Columns() { return {...}; }
// The standard columns (`id` for Model, `created_at`, `updated_at`, `deleted_at`) are added by
// the layer and must not be declared.
template <typename R>
concept Record =
    (std::same_as<decltype(R::model), Model> ||
     std::same_as<decltype(R::model), Timestamps>)&&std::default_initializable<R>&& requires {
  { R::TableName() } -> std::convertible_to<std::string_view>;
  { R::Columns() } -> std::same_as<std::vector<ColumnSpec<R>>>;
};

// The complete description of R with its accessors, built once.
template <typename R>
struct Schema {
  TableInfo info;
  std::vector<std::function<Value(const R&)>> get;
  std::vector<std::function<base::Result<void>(R&, const Value&)>> set;
};

namespace internal {
// Adds the indexes the specs name and validates the whole table.
void FinishTable(TableInfo& info, const std::vector<std::vector<IndexRef>>& index_refs);
}  // namespace internal

template <Record R>
const Schema<R>& SchemaOf() {
  static const Schema<R> schema = [] {
    Schema<R> s;
    s.info.table = std::string(R::TableName());
    std::vector<std::vector<IndexRef>> refs;
    auto add = [&](ColumnSpec<R> spec) {
      refs.push_back(std::move(spec.indexes));
      s.info.columns.push_back(std::move(spec.info));
      s.get.push_back(std::move(spec.get));
      s.set.push_back(std::move(spec.set));
    };
    if constexpr (std::same_as<decltype(R::model), Model>) {
      auto id = Col<R>("id", [](R& r) -> int64_t& { return r.model.ID; }).PrimaryKey();
      id.info.auto_increment = true;
      add(std::move(id));
    }
    for (auto& spec : R::Columns()) add(std::move(spec));
    add(Col<R>("created_at", [](R& r) -> base::WallTime& { return r.model.CreatedAt; }));
    add(Col<R>("updated_at", [](R& r) -> base::WallTime& { return r.model.UpdatedAt; }));
    add(Col<R>("deleted_at", [](R& r) -> std::optional<base::WallTime>& {
          return r.model.DeletedAt;
        }).Index());
    internal::FinishTable(s.info, refs);
    return s;
  }();
  return schema;
}

}  // namespace zerla::database
