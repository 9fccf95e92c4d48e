#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quic/http3/datagrammer.h"
#include "quic/http3/forwarding_stream.h"
#include "quic/internal/protocol/stream.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// Told when both directions of a registered request stream have ended.
class streamClearer {
 public:
  virtual ~streamClearer() = default;
  virtual void clearStream(protocol::StreamID id) = 0;
};

// A request stream that notices when each of its directions ends: it tells the stream's
// datagram queue why, and the connection once both have. Every other operation passes through.
// Thread-safe. Lock order: its own lock, then the clearer's and the setter's.
class stateTrackingStream final : public forwardingStream,
                                  public std::enable_shared_from_this<stateTrackingStream> {
 public:
  // The clearer is held weakly: the stream may outlive its connection.
  [[nodiscard]] static std::shared_ptr<stateTrackingStream> New(
      std::shared_ptr<Stream> stream, std::weak_ptr<streamClearer> clearer,
      std::shared_ptr<errorSetter> setter);
  ~stateTrackingStream() override;

  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override;
  [[nodiscard]] IOResult Write(base::ByteSpan p) override;
  [[nodiscard]] base::Result<void> Close() override;
  void CancelRead(wire::StreamErrorCode code) override;
  void CancelWrite(wire::StreamErrorCode code) override;

 private:
  stateTrackingStream(std::shared_ptr<Stream> stream, std::weak_ptr<streamClearer> clearer,
                      std::shared_ptr<errorSetter> setter)
      : forwardingStream(std::move(stream)),
        clearer_(std::move(clearer)),
        setter_(std::move(setter)) {}

  void closeSend(const base::Error& reason);
  void closeReceive(const base::Error& reason);
  // Both directions over: the connection forgets the stream.
  void clear();

  std::weak_ptr<streamClearer> clearer_;
  std::shared_ptr<errorSetter> setter_;
  base::Mutex mx_;
  std::optional<base::Error> sendErr_;
  std::optional<base::Error> recvErr_;
  std::optional<base::AfterFuncHandle> sendEnded_;
};

}  // namespace quic::http3
