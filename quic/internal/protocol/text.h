#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quic::protocol {

// A value with a text form: an enum with a free String(v) found by argument-dependent lookup, or
// a class with a String() member. fmt prints such values by that text.
template <typename T>
concept HasString = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
}
|| requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

}  // namespace quic::protocol

template <typename T>
requires quic::protocol::HasString<T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    std::string text;
    if constexpr (requires { String(v); }) {
      text = String(v);
    } else {
      text = v.String();
    }
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
