#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/stream_limit_frames.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/stream_interfaces.h"
#include "quic/streams_map_incoming.h"
#include "quic/streams_map_outgoing.h"

namespace quic {

// The connection's view of its streams map. Errors of the open and accept calls come with stream
// IDs in their texts; GetOrOpen errors are STREAM_STATE_ERROR transport errors that close the
// connection; a null stream there means it is gone and the frame is to be ignored.
class streamManager {
 public:
  virtual ~streamManager() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<Stream>> AcceptStream(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const base::Context& ctx) = 0;
  virtual void CloseWithError(base::Error err) = 0;
  [[nodiscard]] virtual base::Result<void> DeleteStream(protocol::StreamID id) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(
      protocol::StreamID id) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(
      protocol::StreamID id) = 0;
  virtual void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<Stream>> OpenStream() = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<Stream>> OpenStreamSync(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<SendStream>> OpenUniStream() = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const base::Context& ctx) = 0;
  virtual void ResetFor0RTT() = 0;
  virtual void UpdateLimits(const wire::TransportParameters& p) = 0;
  virtual void UseResetMaps() = 0;
};

// Every stream of one connection in four tables (outgoing and incoming, bidirectional and
// unidirectional) with the stream-count limits of both sides.
//
// Threading: application tasks open and accept, everything else runs on the connection's run
// loop. `mutex_` only guards the table references and `reset_`, so that ResetFor0RTT can swap the
// tables under a concurrent open or accept; each table has its own lock.
class streamsMap final : public streamManager {
 public:
  // Queues MAX_STREAMS and STREAMS_BLOCKED with the connection's framer.
  using QueueControlFrame = std::function<void(std::unique_ptr<wire::Frame>)>;
  using NewFlowController =
      std::function<std::unique_ptr<flowcontrol::StreamFlowController>(protocol::StreamID)>;

  // `sender` and `clock` outlive the map; `ctx` is the connection's context.
  streamsMap(base::Context ctx, streamSender& sender, QueueControlFrame queue_control_frame,
             NewFlowController new_flow_controller, uint64_t max_incoming_bidi_streams,
             uint64_t max_incoming_uni_streams, protocol::Perspective perspective,
             base::Clock& clock = base::RealClock());

  [[nodiscard]] base::Result<std::shared_ptr<Stream>> AcceptStream(
      const base::Context& ctx) override;
  [[nodiscard]] base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const base::Context& ctx) override;
  void CloseWithError(base::Error err) override;
  [[nodiscard]] base::Result<void> DeleteStream(protocol::StreamID id) override;
  [[nodiscard]] base::Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(
      protocol::StreamID id) override;
  [[nodiscard]] base::Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(
      protocol::StreamID id) override;
  void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) override;
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStream() override;
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStreamSync(
      const base::Context& ctx) override;
  [[nodiscard]] base::Result<std::shared_ptr<SendStream>> OpenUniStream() override;
  [[nodiscard]] base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const base::Context& ctx) override;
  // 0-RTT was rejected: every stream so far is shut down with "0-RTT rejected", and opens and
  // accepts fail with it until UseResetMaps.
  void ResetFor0RTT() override;
  void UpdateLimits(const wire::TransportParameters& p) override;
  void UseResetMaps() override;

 private:
  struct Tables {
    std::shared_ptr<outgoingStreamsMap<streamI>> outgoingBidi;
    std::shared_ptr<outgoingStreamsMap<sendStreamI>> outgoingUni;
    std::shared_ptr<incomingStreamsMap<streamI>> incomingBidi;
    std::shared_ptr<incomingStreamsMap<receiveStreamI>> incomingUni;
  };
  [[nodiscard]] Tables initMaps();
  // The tables, or nullopt while a 0-RTT reset is pending.
  [[nodiscard]] std::optional<Tables> usableTables();
  [[nodiscard]] Tables tables();
  void closeTables(const Tables& t, const base::Error& err);
  [[nodiscard]] base::Result<std::shared_ptr<receiveStreamI>> getOrOpenReceiveStream(
      protocol::StreamID id);
  [[nodiscard]] base::Result<std::shared_ptr<sendStreamI>> getOrOpenSendStream(
      protocol::StreamID id);

  base::Context ctx_;
  const protocol::Perspective perspective_;
  const uint64_t maxIncomingBidiStreams_;
  const uint64_t maxIncomingUniStreams_;
  streamSender& sender_;
  QueueControlFrame queueControlFrame_;
  NewFlowController newFlowController_;
  base::Clock& clock_;
  base::Mutex mutex_;
  Tables tables_;
  bool reset_ = false;
};

}  // namespace quic
