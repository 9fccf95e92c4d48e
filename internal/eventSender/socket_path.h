#pragma once

#include <string>
#include <string_view>

namespace zerla::eventSender {

inline constexpr std::string_view kSocketDir = "/tmp/run/zerla-agent/";
inline constexpr std::string_view kSocketFileName = "zerla-agent.sock";

// The event socket, below base's file-system root: "/tmp/run/zerla-agent/zerla-agent.sock".
[[nodiscard]] std::string SocketPath();

}  // namespace zerla::eventSender
