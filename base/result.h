#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

// A dropped Result is a lost error, so dropping one fails the build in every file that sees this
// type, whatever warning flags that file is compiled with.
#pragma GCC diagnostic error "-Wunused-result"

namespace base {

// Every operation that can fail returns a Result; exceptions never cross module boundaries. It is
// std::expected<T, Error> that cannot be ignored: where dropping an error is truly right, the call
// site says so with `std::ignore = ...` and a comment why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Expected = std::expected<T, Error>;

 public:
  using Expected::Expected;
  using Expected::operator=;
  // From a plain std::expected, so code that builds one keeps returning it unchanged.
  constexpr Result(const Expected& other) : Expected(other) {}
  constexpr Result(Expected&& other) : Expected(std::move(other)) {}
};

}  // namespace base
