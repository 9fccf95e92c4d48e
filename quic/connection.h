#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/event.h"
#include "base/locked_shared_ptr.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/thread_check.h"
#include "base/time.h"
#include "base/wake_time.h"
#include "quic/app_data_payload.h"
#include "quic/config.h"
#include "quic/conn_id_generator.h"
#include "quic/conn_id_manager.h"
#include "quic/connection_timer.h"
#include "quic/connection_timing.h"
#include "quic/crypto_stream.h"
#include "quic/crypto_stream_manager.h"
#include "quic/datagram_queue.h"
#include "quic/framer.h"
#include "quic/internal/ackhandler/ack_handler.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/send_mode.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/ringbuffer/ringbuffer.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/crypto_frame.h"
#include "quic/internal/wire/datagram_frame.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/new_token_frame.h"
#include "quic/internal/wire/path_frames.h"
#include "quic/internal/wire/stream_control_frames.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/logging/connection_tracer.h"
#include "quic/mtu_discoverer.h"
#include "quic/packet_buffer.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/path_manager.h"
#include "quic/quic_conn.h"
#include "quic/reader_wakes.h"
#include "quic/received_packet.h"
#include "quic/retransmission_queue.h"
#include "quic/send_queue.h"
#include "quic/stream_interfaces.h"
#include "quic/streams_map.h"

namespace quic {

// A session ticket goes out in CRYPTO frames no larger than this.
inline constexpr protocol::ByteCount kMaxPostHandshakeCryptoFrameSize = 1000;

// A connection's close cause. Immediate means "destroy": no CONNECTION_CLOSE is sent.
struct closeError {
  base::Error err;
  bool immediate = false;
};

// The packer draws packet numbers through this narrow view of loss recovery.
class sentPacketNumbers final : public packetNumberManager {
 public:
  explicit sentPacketNumbers(ackhandler::SentPacketHandler& handler) : handler_(handler) {}
  [[nodiscard]] std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const override {
    return handler_.PeekPacketNumber(level);
  }
  [[nodiscard]] protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) override {
    return handler_.PopPacketNumber(level);
  }

 private:
  ackhandler::SentPacketHandler& handler_;
};

// Parts of a new connection a test replaces; an empty member builds the real part.
struct connectionParts {
  // The handshake driver, given our transport parameters and the connection's RTT statistics.
  std::function<base::Result<std::unique_ptr<handshake::CryptoSetup>>(
      const wire::TransportParameters& params, utils::RTTStats& rtt)>
      cryptoSetup;
  // The packets' way out over the connection's socket view.
  std::function<std::unique_ptr<sender>(sendConn& conn)> sendQueue;
  // Loss recovery, in place of NewAckHandler.
  std::function<ackhandler::AckHandlers(utils::RTTStats& rtt)> ackHandlers;
};

// One QUIC connection, client or server. Its run loop (`run`, on a task of its own) owns every
// field below; other tasks reach it only through `handlePacket` (locked queue and a signal),
// the close operations (the first-wins close cause and a signal), the application operations
// (streams map and datagram queue lock for themselves, `connState` under its mutex, the atomic
// `currentMTUEstimate_` and the locked `peerParams_`). The lower-case methods run on the run
// loop unless they say otherwise. Created only through `newServerConnection` /
// `newClientConnection`, which hand out a shared pointer (the routing table and the streams keep
// it).
class connection final : public quicConn,
                         public streamSender,
                         public std::enable_shared_from_this<connection> {
 public:
  ~connection() override;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // --- construction (connection.cpp) ---
  [[nodiscard]] static base::Result<std::shared_ptr<connection>> newServerConnection(
      serverConnArgs args, connectionParts parts = {});
  [[nodiscard]] static base::Result<std::shared_ptr<connection>> newClientConnection(
      clientConnArgs args, connectionParts parts = {});

  // --- state queries and small helpers, any task (connection.cpp) ---
  [[nodiscard]] const base::Event& HandshakeComplete() const override {
    return handshakeCompleteChan_;
  }
  [[nodiscard]] base::Result<std::shared_ptr<Connection>> NextConnection(
      const base::Context& ctx) override;
  [[nodiscard]] quic::ConnectionState ConnectionState() override;
  [[nodiscard]] base::Context Context() const override { return ctx_; }
  [[nodiscard]] base::Endpoint LocalAddr() const override;
  [[nodiscard]] base::Endpoint RemoteAddr() const override;
  [[nodiscard]] const base::Event& earlyConnReady() const override { return earlyConnReadyChan_; }
  [[nodiscard]] const base::Event& handshakeSent() const override {
    return perspective_ == protocol::Perspective::kClient ? handshakeSentChan_
                                                          : handshakeCompleteChan_;
  }
  // QueueControlFrame of the framer, then wakes the send path.
  void queueControlFrame(std::unique_ptr<wire::Frame> f);
  // Wakes the send path; a pending wake-up absorbs it. Never blocks.
  void scheduleSending() { wake_.Raise(); }

  // --- the application's stream and datagram operations, any task (connection_params.cpp) ---
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> AcceptStream(
      const base::Context& ctx) override;
  [[nodiscard]] base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const base::Context& ctx) override;
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStream() override;
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStreamSync(
      const base::Context& ctx) override;
  [[nodiscard]] base::Result<std::shared_ptr<SendStream>> OpenUniStream() override;
  [[nodiscard]] base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const base::Context& ctx) override;
  [[nodiscard]] base::Result<void> SendDatagram(base::ByteSpan payload) override;
  [[nodiscard]] base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override;

  // --- streamSender: run loop or application tasks (connection_params.cpp) ---
  void onHasConnectionData() override;
  void onHasStreamControlFrame(protocol::StreamID id, streamControlFrameGetter* getter) override;
  void onHasStreamData(protocol::StreamID id, sendStreamI* stream) override;
  void onStreamCompleted(protocol::StreamID id) override;

  // --- close, any task (connection_close.cpp) ---
  // The three waiting operations return once `run` has ended the connection context; they must
  // not be called from the run loop.
  base::Result<void> CloseWithError(qerr::ApplicationErrorCode code,
                                    std::string_view reason) override;
  void closeWithTransportError(qerr::TransportErrorCode code) override;
  void destroy(base::Error err) override;
  // Record a close cause (first one wins) and wake the run loop; never block.
  void closeLocal(base::Error err);
  void destroyImpl(base::Error err);

  // --- packet intake (connection_intake.cpp) ---
  // Any task: queues the datagram (at most 256 wait) and wakes the run loop.
  void handlePacket(receivedPacket p) override;
  // Queues all of one socket read under one lock and wakes the run loop once.
  void handlePacketBatch(std::span<receivedPacket> packets) override;
  // Run loop: whether any packet was unpacked and handled. Wakes the stream readers that
  // waited for the data of these packets once all of them are handled.
  [[nodiscard]] base::Result<bool> handlePackets();
  // Routes what waits on the path socket; on a failure of the socket, it goes.
  void readPathSocket();
  // After the handshake, the first packet from the peer's current address opens the path
  // socket for it.
  void maybeOpenPathSocket(const base::Endpoint& from, const PacketInfo& info);
  // The run loop's wait: for a raise, the timer and the path socket.
  [[nodiscard]] base::Signal::WaitEnd waitForWork();
  [[nodiscard]] base::Result<bool> handleOnePacket(receivedPacket rp);
  [[nodiscard]] base::Result<bool> handleLongHeaderPacket(receivedPacket p, const wire::Header& hdr,
                                                          std::span<uint8_t> packet_data);
  [[nodiscard]] base::Result<bool> handleShortHeaderPacket(receivedPacket p);
  // Whether the packet was kept for later decryption; an error closes the connection.
  [[nodiscard]] base::Result<bool> handleUnpackError(const base::Error& err, receivedPacket& p,
                                                     logging::PacketType pt);
  void tryQueueingUndecryptablePacket(receivedPacket p, logging::PacketType pt);
  // Whether the Retry was accepted.
  [[nodiscard]] bool handleRetryPacket(const wire::Header& hdr, base::ByteSpan data,
                                       base::Time rcv_time);
  void handleVersionNegotiationPacket(receivedPacket p);
  [[nodiscard]] base::Result<void> handleUnpackedLongHeaderPacket(const unpackedPacket& packet,
                                                                  protocol::ECN ecn,
                                                                  base::Time rcv_time,
                                                                  protocol::ByteCount packet_size);
  // Server: a highest-numbered packet from an address other than the current one.
  [[nodiscard]] base::Result<void> handleNewPath(const receivedPacket& p, bool non_probing);
  // A DroppedPacket record without a packet number.
  void tracePacketDrop(logging::PacketType pt, protocol::ByteCount size,
                       logging::PacketDropReason reason);
  // Whether the packet was non-probing.
  [[nodiscard]] base::Result<bool> handleUnpackedShortHeaderPacket(
      const protocol::ConnectionID& dest_conn_id, protocol::PacketNumber pn,
      std::span<uint8_t> data, protocol::ECN ecn, base::Time rcv_time,
      std::function<void(std::span<const logging::Frame>)> log);

  // --- frame handling (connection_frames.cpp) ---
  struct handledFrames {
    bool ackEliciting = false;
    bool nonProbing = false;
  };
  [[nodiscard]] base::Result<handledFrames> handleFrames(
      std::span<uint8_t> data, const protocol::ConnectionID& dest_conn_id,
      protocol::EncryptionLevel level, std::function<void(std::span<const logging::Frame>)> log,
      base::Time rcv_time);
  [[nodiscard]] base::Result<void> handleFrame(wire::ParsedFrame f, protocol::EncryptionLevel level,
                                               const protocol::ConnectionID& dest_conn_id,
                                               base::Time rcv_time);
  [[nodiscard]] base::Result<void> handleCryptoFrame(wire::CryptoFrame f,
                                                     protocol::EncryptionLevel level,
                                                     base::Time rcv_time);
  // Drains the handshake driver's events.
  [[nodiscard]] base::Result<void> handleHandshakeEvents(base::Time now);
  [[nodiscard]] base::Result<void> handleStreamFrame(std::unique_ptr<wire::StreamFrame> f,
                                                     base::Time rcv_time);
  [[nodiscard]] base::Result<void> handleResetStreamFrame(const wire::ResetStreamFrame& f,
                                                          base::Time rcv_time);
  [[nodiscard]] base::Result<void> handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f);
  [[nodiscard]] base::Result<void> handleStopSendingFrame(const wire::StopSendingFrame& f);
  [[nodiscard]] base::Result<void> handlePathResponseFrame(const wire::PathResponseFrame& f);
  [[nodiscard]] base::Result<void> handleNewTokenFrame(const wire::NewTokenFrame& f);
  [[nodiscard]] base::Result<void> handleAckFrame(const wire::AckFrame& f,
                                                  protocol::EncryptionLevel level,
                                                  base::Time rcv_time);
  [[nodiscard]] base::Result<void> handleDatagramFrame(wire::DatagramFrame&& f);

  // --- transport parameters (connection_params.cpp) ---
  [[nodiscard]] base::Result<void> handleTransportParameters(const wire::TransportParameters& p);
  [[nodiscard]] base::Result<void> checkTransportParameters(const wire::TransportParameters& p);
  void restoreTransportParameters(const wire::TransportParameters& p);
  void applyTransportParameters();
  [[nodiscard]] std::unique_ptr<flowcontrol::StreamFlowController> newFlowController(
      protocol::StreamID id);

  // --- run loop, timers, handshake completion (connection_run.cpp) ---
  // Owns the connection until it ends; returns the close cause. Called once, on its own task.
  base::Error run() override;
  void maybeResetTimer();
  // The receive path calls it once the packet that completed the handshake is handled.
  [[nodiscard]] base::Result<void> handleHandshakeComplete(base::Time now);
  [[nodiscard]] base::Result<void> handleHandshakeConfirmed(base::Time now);
  [[nodiscard]] base::Result<void> dropEncryptionLevel(protocol::EncryptionLevel level,
                                                       base::Time now);
  // Records `err` as close cause unless one is recorded; wakes the run loop. Any task.
  void recordCloseError(base::Error err, bool immediate);
  // Any task: queues a change of the connection's Config for the run loop; true.
  bool updateConfig(std::function<void(Config&)> update) override;
  // Run loop: applies the queued Config changes.
  void applyConfigUpdates();

  // --- send path, run loop (connection_send.cpp) ---
  [[nodiscard]] base::Result<void> triggerSending(base::Time now);
  [[nodiscard]] base::Result<void> sendPackets(base::Time now);
  [[nodiscard]] base::Result<void> sendPacketsWithoutGSO(base::Time now);
  [[nodiscard]] base::Result<void> sendPacketsWithGSO(base::Time now);
  [[nodiscard]] base::Result<void> maybeSendAckOnlyPacket(base::Time now);
  [[nodiscard]] base::Result<void> sendProbePacket(ackhandler::SendMode mode, base::Time now);
  void resetPacingDeadline();
  // The bytes appended; the packer's errors (ErrNothingToPack() included) unchanged.
  [[nodiscard]] base::Result<protocol::ByteCount> appendOneShortHeaderPacket(
      packetBuffer& buffer, protocol::ByteCount max_size, protocol::ECN ecn, base::Time now);
  void registerPackedShortHeaderPacket(shortHeaderPacket& p, protocol::ECN ecn, base::Time now);
  [[nodiscard]] base::Result<void> sendPackedCoalescedPacket(coalescedPacket& packet,
                                                             protocol::ECN ecn, base::Time now);
  void logShortHeaderPacket(const shortHeaderPacket& p, protocol::ECN ecn, protocol::ByteCount size,
                            bool is_coalesced);
  void logLongHeaderPacket(const longHeaderPacket& p, protocol::ECN ecn);
  void logCoalescedPacket(const coalescedPacket& packet, protocol::ECN ecn);
  // Under receivedPacketMx_: received packets go first.
  [[nodiscard]] bool receivedPacketsWaiting();
  // The MTU discoverer's size; without one InitialPacketSize on a client, 1200 on a server.
  [[nodiscard]] protocol::ByteCount maxPacketSize() const;

  // --- after the loop, run loop (connection_close.cpp) ---
  void handleCloseError(closeError& close_err);
  // Packs and writes the close datagram straight to the socket: its bytes (none when packing
  // failed) and the packing or writing error.
  [[nodiscard]] std::pair<base::Bytes, std::optional<base::Error>> sendConnectionClose(
      const base::Error& e);

 private:
  connection(base::Context ctx, base::CancelFunc cancel, std::shared_ptr<sendConn> conn,
             connRunner* runner, const Config& config, protocol::Perspective perspective,
             std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
             protocol::Version version, base::Clock& clock);
  // Both sides, in this order, after the connection-ID manager and generator exist.
  void preSetup(connectionParts& parts);
  void makeConnIDs(connRunner* runner, const protocol::ConnectionID& dest_conn_id,
                   const protocol::ConnectionID& src_conn_id, ConnectionIDGenerator& generator,
                   statelessResetter& resetter,
                   std::optional<protocol::ConnectionID> retire_at_completion);
  void makeAckHandlers(connectionParts& parts, protocol::PacketNumber initial_pn,
                       bool client_address_validated);
  [[nodiscard]] base::Result<void> makeHandshakeDriver(
      connectionParts& parts, const wire::TransportParameters& params, const base::Endpoint* local,
      const base::Endpoint* remote, const handshake::TLSConfig& tls_conf, bool enable_0rtt,
      const protocol::ConnectionID& conn_id);
  // The crypto stream manager, the unpacker and the packer, over the handshake driver.
  void makePacker(const protocol::ConnectionID& src_conn_id);
  // Frame room of a 1-RTT packet alone in a datagram at the current maximum packet size.
  [[nodiscard]] protocol::ByteCount lonePayloadSize() const;
  // Sets what SendDatagram accepts to the largest DATAGRAM that fits a lone packet now; called
  // whenever the packet size, the peer's ID or the packet-number length may have changed.
  void updateDatagramLimit();
  // The loop of `run`; returns when a close cause is recorded.
  void runLoop();
  [[nodiscard]] const logging::ConnectionTracer* tracerPtr() const { return tracer_.get(); }

  friend struct connectionPeer;  // tests' only way in (quic/testing/connection_peer.h)

  // The record. Run loop only, except where a field says otherwise.
  protocol::ConnectionID handshakeDestConnID_;
  protocol::ConnectionID origDestConnID_;
  std::optional<protocol::ConnectionID> retrySrcConnID_;
  int srcConnIDLen_ = 0;
  protocol::Perspective perspective_;
  protocol::Version version_;
  Config config_;
  // Guards the changes queued by updateConfig, and config_'s stream windows, which streams opened
  // on application tasks read while the run loop may change them.
  base::Mutex configMx_;
  std::vector<std::function<void(Config&)>> pendingConfigUpdates_;
  std::shared_ptr<sendConn> conn_;
  std::unique_ptr<sender> sendQueue_;
  std::unique_ptr<pathManager> pathManager_;
  protocol::PacketNumber largestRcvdAppData_ = protocol::kInvalidPacketNumber;
  std::unique_ptr<streamManager> streamsMap_;
  std::unique_ptr<connIDManager> connIDManager_;
  std::unique_ptr<connIDGenerator> connIDGenerator_;
  utils::RTTStats rttStats_;
  std::unique_ptr<cryptoStreamManager> cryptoStreamManager_;
  // The received-packet handler asks the sent one: declared second, destroyed first.
  std::unique_ptr<ackhandler::SentPacketHandler> sentPacketHandler_;
  std::unique_ptr<ackhandler::ReceivedPacketHandler> receivedPacketHandler_;
  std::unique_ptr<sentPacketNumbers> packetNumbers_;
  retransmissionQueue retransmissionQueue_;
  std::unique_ptr<framer> framer_;
  std::unique_ptr<flowcontrol::connectionFlowController> connFlowController_;
  std::string tokenStoreKey_;
  const handshake::TokenGenerator* tokenGenerator_ = nullptr;
  std::unique_ptr<unpacker> unpacker_;
  std::unique_ptr<wire::FrameParser> frameParser_;
  std::unique_ptr<appDataComposer> appDataComposer_;
  std::unique_ptr<packetPacker> packer_;
  // Made when the peer's transport parameters are applied.
  std::unique_ptr<mtuDiscoverer> mtuDiscoverer_;
  // Any task: the largest DATAGRAM payload taken from the application.
  std::atomic<uint32_t> currentMTUEstimate_{0};
  // The packet size congestion control counts with; it only grows on a path.
  protocol::ByteCount mtuSizeInUse_ = 0;
  cryptoStream initialStream_;
  cryptoStream handshakeStream_;
  cryptoStream oneRTTStream_;
  std::unique_ptr<handshake::CryptoSetup> cryptoStreamHandler_;
  // Any task raises it: packets arrived, something wants sending, or the connection closes.
  // The run loop's only wait is on it, until its timer is due.
  base::Signal wake_;
  base::Mutex receivedPacketMx_;  // guards receivedPackets_ only
  ringbuffer::RingBuffer<receivedPacket> receivedPackets_;
  // Set with the first close cause; the run loop leaves once it sees it.
  std::atomic<bool> closing_{false};
  // Any task: written once, from empty (first cause wins).
  base::LockedSharedPtr<const closeError> closeErr_;
  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  base::Event handshakeCompleteChan_;
  // Client only: fired once the Finished that completed its handshake has been sent.
  base::Event handshakeSentChan_;
  bool finishedUnsent_ = false;  // run loop
  std::vector<receivedPacket> undecryptablePackets_;
  std::vector<receivedPacket> undecryptablePacketsToProcess_;
  // The readers waiting for the STREAM data of the packets being handled.
  readerWakes readerWakes_;
  base::Event earlyConnReadyChan_;
  bool sentFirstPacket_ = false;
  // The packets of one batch write where segmentation offload is missing; empty between sends,
  // its capacity kept.
  std::vector<packetBuffer> sendBatch_;
  // The socket failed a write: the connection is being destroyed, packing more is pointless.
  bool writeFailed_ = false;
  bool droppedInitialKeys_ = false;
  bool handshakeComplete_ = false;
  bool handshakeConfirmed_ = false;
  bool receivedRetry_ = false;
  bool versionNegotiated_ = false;
  bool receivedFirstPacket_ = false;
  // creationTime, lastPacketReceivedTime, firstAckElicitingPacketAfterIdleSentTime,
  // idleTimeout, keepAliveInterval, keepAlivePingSent and the time-outs that use them.
  connectionTiming timing_;
  // None: no pacing deadline; Immediately: send again at once.
  base::WakeTime pacingDeadline_;
  // Any task reads it; the run loop replaces it (restored, then the handshake's).
  base::LockedSharedPtr<const wire::TransportParameters> peerParams_;
  std::unique_ptr<connectionTimer> timer_;
  // The socket the peer's datagrams arrive on once the handshake is complete (run loop only);
  // tried once, on the real clock.
  std::unique_ptr<pathSocket> pathSocket_;
  bool pathSocketTried_ = false;
  bool readPathBeforePass_ = true;
  std::unique_ptr<datagramQueue> datagramQueue_;
  base::Mutex connStateMutex_;  // guards connState_
  quic::ConnectionState connState_;
  std::string logID_;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
  utils::Logger logger_;
  connRunner* runner_ = nullptr;
  base::Clock& clock_;
  // Bound to the run loop while `run` runs; the run-loop-only methods check it.
  base::ThreadCheck runLoopThread_;
};

}  // namespace quic
