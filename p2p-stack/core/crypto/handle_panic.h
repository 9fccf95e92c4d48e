#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace p2p::crypto {

// The guard around parsing, marshalling and signing: a failure nobody expected (an exception
// from a library, an allocation failure, a broken invariant) must not take the node down with
// it when the input came from a peer. It becomes the operation's error instead.

// What was thrown: an exception's what(), or "unknown exception" for anything else.
[[nodiscard]] std::string Describe(std::exception_ptr caught);

// The calling thread's stack, one frame a line.
[[nodiscard]] std::string StackTrace();

// With nothing caught, does nothing. Otherwise writes "caught panic: <value>\n<stack>\n" to
// standard error and sets `err` to "panic in <operation>: <value>".
void HandlePanic(std::exception_ptr caught, std::optional<base::Error>& err,
                 std::string_view operation);

// Thrown inside a guarded operation when a library call fails in a way valid input cannot
// cause; the guard reports it like any other unexpected failure.
class UnexpectedFailure : public std::exception {
 public:
  explicit UnexpectedFailure(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// Runs `op` (returning a base::Result) under the guard named `operation`.
template <typename Op>
auto Guarded(std::string_view operation, Op&& op) -> decltype(op()) {
  std::optional<base::Error> err;
  try {
    return op();
  } catch (...) {
    HandlePanic(std::current_exception(), err, operation);
  }
  return std::unexpected(std::move(*err));
}

}  // namespace p2p::crypto
