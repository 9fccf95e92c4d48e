/*
 * Turns a caught exception into an error value and a report on standard error. HandlePanic has
 * Describe put the exception into words, adds the stack and fills in the caller's error.
 */
#include "p2p-stack/core/crypto/handle_panic.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace p2p::crypto {

std::string Describe(std::exception_ptr caught) {
  try {
    // Rethrowing is the way to look inside an exception_ptr. It must not be null, which
    // HandlePanic checks beforehand.
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return "(no stack trace)";
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}{}", i ? "\n" : "", symbols[i]);
  // The array and its strings are one allocation, so a single free releases them.
  std::free(symbols);
  return out;
}

void HandlePanic(std::exception_ptr caught, std::optional<base::Error>& err,
                 std::string_view operation) {
  if (!caught) return;
  const std::string value = Describe(caught);
  // This is the stack at the catch, not at the throw, whose frames are already unwound.
  fmt::print(stderr, "caught panic: {}\n{}\n", value, StackTrace());
  err = base::Error(fmt::format("panic in {}: {}", operation, value));
}

}  // namespace p2p::crypto
