#pragma once

#include <cstddef>
#include <string_view>

namespace p2p::autonatv2 {

// Opened by the requester to the server's node identity; Message records both ways.
inline constexpr std::string_view kDialProtocol = "/libp2p/autonat/2/dial-request";
// Opened by the server's dialer identity over the connection its dial made: one DialBack from
// the server, one DialBackResponse from the requester.
inline constexpr std::string_view kDialBackProtocol = "/libp2p/autonat/2/dial-back";

// The largest frame either side reads on a dial-request stream, and the dial data buffer.
inline constexpr size_t kMaxMsgSize = 8192;
// The largest frame the requester reads on a dial-back stream.
inline constexpr size_t kDialBackMaxMsgSize = 1024;

}  // namespace p2p::autonatv2
