/*
 * Prints the message, flushes it, then aborts without running destructors or exit handlers.
 */
#include "quic/internal/protocol/panic.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace quic::protocol {

void Panic(std::string_view message) {
  fmt::print(stderr, "panic: {}\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quic::protocol
