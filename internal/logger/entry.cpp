/*
 * Gives levels and field values their text form; the level table is indexed by the enum's number,
 * so both must keep the same order.
 */
#include "internal/logger/entry.h"

#include <array>

namespace zerla::logger {

std::string_view LevelName(Level level) {
  static constexpr std::array<std::string_view, 7> kNames = {"PANIC", "FATAL", "ERROR", "WARNING",
                                                             "INFO",  "DEBUG", "TRACE"};
  // A negative level turns into a huge size_t, so the one upper bound check rejects it too.
  auto index = static_cast<size_t>(level);
  return index < kNames.size() ? kNames[index] : "UNKNOWN";
}

std::string FieldValue::ToText() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      value_);
}

}  // namespace zerla::logger
