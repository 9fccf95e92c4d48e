#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"

namespace zerla::database {

// One SQLite value: NULL, a 64-bit integer, a real, a text or a blob.
using ValueData = std::variant<std::monostate, int64_t, double, std::string, base::Bytes>;

// How a member type is stored: its declared column type and its conversions. Supported: bool
// (numeric 0/1), every integer type (unsigned 64-bit values keep their bit pattern), floating
// types, std::string (text), base::Bytes (blob), base::WallTime (datetime text in UTC) and
// std::optional of any of these (NULL for nullopt).
template <typename T>
struct Codec;

template <typename T>
concept Storable = requires(const T& v, const ValueData& d) {
  { Codec<T>::kSqlType } -> std::convertible_to<std::string_view>;
  { Codec<T>::ToValue(v) } -> std::same_as<ValueData>;
  { Codec<T>::FromValue(d) } -> std::same_as<base::Result<T>>;
};

// A bound parameter or a read column. Built implicitly from any storable value, so calls read
// `db.Where<Rec>("name = ? AND port > ?", {name, 8000})`; nullptr is NULL.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* text) : data_(std::string(text)) {}
  template <Storable T>
  Value(const T& v) : data_(Codec<T>::ToValue(v)) {}
  static Value FromData(ValueData data) {
    Value v;
    v.data_ = std::move(data);
    return v;
  }

  [[nodiscard]] const ValueData& Data() const { return data_; }
  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::monostate>(data_); }
  // The value as `T`, converted the way SQLite's column affinity would.
  template <Storable T>
  [[nodiscard]] base::Result<T> As() const {
    return Codec<T>::FromValue(data_);
  }
  bool operator==(const Value&) const = default;

 private:
  ValueData data_;
};

// Time text as stored: "2006-01-02 15:04:05.000000000+00:00" (UTC, fixed width, so text order
// is time order). Parsing also takes SQLite's "2006-01-02 15:04:05", a "T" separator, "Z" and
// any "+hh:mm" / "-hh:mm" offset.
std::string FormatTime(base::WallTime t);
base::Result<base::WallTime> ParseTime(std::string_view text);

namespace internal {
base::Result<int64_t> ToInteger(const ValueData& d);
base::Result<double> ToReal(const ValueData& d);
std::string ToText(const ValueData& d);
}  // namespace internal

template <>
struct Codec<bool> {
  static constexpr std::string_view kSqlType = "numeric";
  static ValueData ToValue(bool v) { return int64_t{v ? 1 : 0}; }
  static base::Result<bool> FromValue(const ValueData& d) {
    auto i = internal::ToInteger(d);
    if (!i) return std::unexpected(i.error());
    return *i != 0;
  }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static constexpr std::string_view kSqlType = "integer";
  static ValueData ToValue(T v) { return static_cast<int64_t>(v); }
  static base::Result<T> FromValue(const ValueData& d) {
    auto i = internal::ToInteger(d);
    if (!i) return std::unexpected(i.error());
    return static_cast<T>(*i);
  }
};

template <std::floating_point T>
struct Codec<T> {
  static constexpr std::string_view kSqlType = "real";
  static ValueData ToValue(T v) { return static_cast<double>(v); }
  static base::Result<T> FromValue(const ValueData& d) {
    auto r = internal::ToReal(d);
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kSqlType = "text";
  static ValueData ToValue(const std::string& v) { return v; }
  static base::Result<std::string> FromValue(const ValueData& d) { return internal::ToText(d); }
};

template <>
struct Codec<base::Bytes> {
  static constexpr std::string_view kSqlType = "blob";
  static ValueData ToValue(const base::Bytes& v) { return v; }
  static base::Result<base::Bytes> FromValue(const ValueData& d);
};

template <>
struct Codec<base::WallTime> {
  static constexpr std::string_view kSqlType = "datetime";
  static ValueData ToValue(base::WallTime v) { return FormatTime(v); }
  static base::Result<base::WallTime> FromValue(const ValueData& d);
};

template <Storable T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kSqlType = Codec<T>::kSqlType;
  static ValueData ToValue(const std::optional<T>& v) {
    return v ? Codec<T>::ToValue(*v) : ValueData{};
  }
  static base::Result<std::optional<T>> FromValue(const ValueData& d) {
    if (std::holds_alternative<std::monostate>(d)) return std::optional<T>();
    auto inner = Codec<T>::FromValue(d);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

}  // namespace zerla::database
