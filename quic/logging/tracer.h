#pragma once

#include <sys/socket.h>

#include <functional>
#include <span>
#include <string_view>

#include "base/endpoint.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/header.h"
#include "quic/logging/frame.h"
#include "quic/logging/packet_types.h"

namespace quic::logging {

// Trace hooks of a transport endpoint, for packets that belong to no connection. Every callback
// may be empty and is then skipped. Called from the endpoint's own tasks.
struct Tracer {
  std::function<void(const base::Endpoint& remote, const wire::Header&, protocol::ByteCount size,
                     std::span<const Frame> frames)>
      SentPacket{};
  std::function<void(const base::Endpoint& remote, const protocol::ArbitraryLenConnectionID& dest,
                     const protocol::ArbitraryLenConnectionID& src,
                     std::span<const protocol::Version> versions)>
      SentVersionNegotiationPacket{};
  std::function<void(const base::Endpoint& remote, PacketType, protocol::ByteCount size,
                     PacketDropReason)>
      DroppedPacket{};
  std::function<void(std::string_view name, std::string_view message)> Debug{};
  std::function<void()> Close{};
};

}  // namespace quic::logging
