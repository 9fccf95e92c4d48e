#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/time.h"

namespace zerla::logger {

// Levels by number; a smaller number is more severe.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "PANIC" … "TRACE"; "UNKNOWN" for a number without a name.
[[nodiscard]] std::string_view LevelName(Level level);

// A field's value keeps its kind, so that a consumer can ask "is this text?"; anything else that
// fmt can print is kept as its text.
class FieldValue {
 public:
  using Storage = std::variant<std::string, bool, int64_t, uint64_t, double>;

  FieldValue(const char* text) : value_(std::string(text)) {}
  FieldValue(std::string text) : value_(std::move(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  FieldValue(const base::Error& err) : value_(err.Message()) {}
  template <typename T>
  requires std::same_as<T, bool> FieldValue(T flag) : value_(flag) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T number) : value_(static_cast<int64_t>(number)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T number) : value_(static_cast<uint64_t>(number)) {}
  template <std::floating_point T>
  FieldValue(T number) : value_(static_cast<double>(number)) {}
  template <typename T>
  requires(!std::is_arithmetic_v<std::decay_t<T>> &&
           !std::is_convertible_v<const T&, std::string_view> &&
           !std::is_convertible_v<const T&, base::Error> && fmt::is_formattable<T>::value)
      FieldValue(const T& value)
      : value_(fmt::format("{}", value)) {}

  // The value in its default text form: text as it is, true/false, decimal numbers.
  [[nodiscard]] std::string ToText() const;
  // The text when the value is text, else nullptr.
  [[nodiscard]] const std::string* Text() const { return std::get_if<std::string>(&value_); }
  [[nodiscard]] const Storage& Value() const { return value_; }
  bool operator==(const FieldValue&) const = default;

 private:
  Storage value_;
};

struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

// One log entry as the logger hands it to its formatter and hooks.
struct Entry {
  Level level = Level::kInfo;
  std::string message;
  base::WallTime time;  // when the logging call was made
  Fields fields;        // in the order they were added; a key appears once
};

}  // namespace zerla::logger
