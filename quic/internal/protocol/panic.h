#pragma once

#include <string_view>

namespace quic::protocol {

// Stops the process after writing "panic: <message>" to standard error. Only for states that a
// programming error alone can reach; input from the network is checked before it gets near one.
[[noreturn]] void Panic(std::string_view message);

}  // namespace quic::protocol
