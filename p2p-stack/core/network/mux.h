#pragma once

// Stream multiplexing over one secured byte connection.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/network/types.h"

namespace p2p::network {

class PeerScope;
class RawConn;

// One multiplexed stream. Read and Write block; deadlines bound them (nullopt: no deadline).
class MuxedStream {
 public:
  virtual ~MuxedStream() = default;
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> CloseRead() = 0;
  virtual base::Result<void> CloseWrite() = 0;
  // The count of bytes read into `buf`; an error at the end of the stream or on a reset.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<void> Reset() = 0;
  virtual base::Result<void> ResetWithError(StreamErrorCode code) = 0;
  virtual base::Result<void> SetDeadline(std::optional<base::Time> t) = 0;
  virtual base::Result<void> SetReadDeadline(std::optional<base::Time> t) = 0;
  virtual base::Result<void> SetWriteDeadline(std::optional<base::Time> t) = 0;
  [[nodiscard]] virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<MuxedStream>> AcceptStream() = 0;
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> CloseWithError(ConnErrorCode code) = 0;
  [[nodiscard]] virtual bool IsClosed() const = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<MuxedStream>> OpenStream(
      const base::Context& ctx) = 0;
};

class Multiplexer {
 public:
  virtual ~Multiplexer() = default;
  // Runs the multiplexer over `conn`; `is_server` picks this side's stream numbering.
  [[nodiscard]] virtual base::Result<std::shared_ptr<MuxedConn>> NewConn(
      std::shared_ptr<RawConn> conn, bool is_server, std::shared_ptr<PeerScope> scope) = 0;
};

}  // namespace p2p::network
