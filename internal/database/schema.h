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

// One declared column of record type R: its name, member and constraints.
//   Col("name", &EnvRuleDB::Name).Unique()
//   Col("src_ip_addr", &ForwardingRuleDB::SrcIpAddr).UniqueIndex("unique")  // composite by name
//   Col("auth_timeout", &CfgDB::AuthTimeout).Default(0)
template <typename R>
class ColumnSpec {
 public:
  template <Storable T>
  ColumnSpec(std::string name, T R::*member)
      : ColumnSpec(std::move(name), [member](R& r) -> T& { return r.*member; }) {}

  // A column reached through `field(record)`, for members of nested structs.
  template <typename Field, Storable T = std::remove_cvref_t<std::invoke_result_t<Field, R&>>>
  ColumnSpec(std::string name, Field field) {
    info_.name = std::move(name);
    info_.sql_type = std::string(Codec<T>::kSqlType);
    get_ = [field](const R& r) { return Value(field(const_cast<R&>(r))); };
    set_ = [field](R& r, const Value& v) -> base::Result<void> {
      auto got = v.As<T>();
      if (!got) return std::unexpected(got.error());
      field(r) = std::move(*got);
      return {};
    };
  }

  ColumnSpec&& PrimaryKey() && {
    info_.primary_key = true;
    return std::move(*this);
  }
  ColumnSpec&& AutoIncrement() && {
    info_.auto_increment = true;
    return std::move(*this);
  }
  ColumnSpec&& NotNull() && {
    info_.not_null = true;
    return std::move(*this);
  }
  ColumnSpec&& Default(const Value& v) && {
    info_.default_sql = SqlLiteral(v);
    return std::move(*this);
  }
  // A unique index of its own, "idx_<table>_<column>".
  ColumnSpec&& Unique() && {
    indexes_.push_back({"", true});
    return std::move(*this);
  }
  // A plain index; columns naming the same index form one composite index. Without a name:
  // "idx_<table>_<column>".
  ColumnSpec&& Index(std::string name = "") && {
    indexes_.push_back({std::move(name), false});
    return std::move(*this);
  }
  // A unique index; columns naming the same index form one composite unique index.
  ColumnSpec&& UniqueIndex(std::string name) && {
    indexes_.push_back({std::move(name), true});
    return std::move(*this);
  }

  struct IndexRef {
    std::string name;
    bool unique;
  };
  ColumnInfo info_;
  std::vector<IndexRef> indexes_;
  std::function<Value(const R&)> get_;
  std::function<base::Result<void>(R&, const Value&)> set_;
};

template <typename R, typename Member>
ColumnSpec<R> Col(std::string name, Member member) {
  return ColumnSpec<R>(std::move(name), member);
}

// A stored record type: has a member `model` (Model or Timestamps) and says
//   static constexpr std::string_view TableName() { return "dataplane_env_rule_table"; }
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
void FinishTable(TableInfo& info,
                 const std::vector<std::vector<std::pair<std::string, bool>>>& index_refs);
}  // namespace internal

template <Record R>
const Schema<R>& SchemaOf() {
  static const Schema<R> schema = [] {
    Schema<R> s;
    s.info.table = std::string(R::TableName());
    std::vector<std::vector<std::pair<std::string, bool>>> refs;
    auto add = [&](ColumnSpec<R> spec) {
      std::vector<std::pair<std::string, bool>> column_refs;
      for (auto& ref : spec.indexes_) column_refs.emplace_back(std::move(ref.name), ref.unique);
      refs.push_back(std::move(column_refs));
      s.info.columns.push_back(std::move(spec.info_));
      s.get.push_back(std::move(spec.get_));
      s.set.push_back(std::move(spec.set_));
    };
    if constexpr (std::same_as<decltype(R::model), Model>) {
      add(Col<R>("id", [](R& r) -> int64_t& { return r.model.ID; }).PrimaryKey().AutoIncrement());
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
