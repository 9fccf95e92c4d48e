#pragma once

#include <deque>
#include <memory>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/crypto_frame.h"
#include "quic/internal/wire/frame.h"

namespace quic {

// The frames of lost packets waiting to be sent again, per packet-number space, and the PINGs
// that probe timeouts ask for. STREAM frames never come here: each send stream resends its own
// data. Used on the connection's run loop only, by loss recovery through the three handlers and
// by the packer.
class retransmissionQueue {
 public:
  retransmissionQueue();
  retransmissionQueue(const retransmissionQueue&) = delete;
  retransmissionQueue& operator=(const retransmissionQueue&) = delete;

  // Initial, Handshake or 1-RTT; any other level stops the process.
  void AddPing(protocol::EncryptionLevel level);

  [[nodiscard]] bool HasInitialData() const;
  [[nodiscard]] bool HasHandshakeData() const;
  [[nodiscard]] bool HasAppData() const;

  // The next frame that fits into `max_len` bytes, or nullptr. A CRYPTO frame too large for the
  // room is split, the rest staying queued.
  [[nodiscard]] std::unique_ptr<wire::Frame> GetInitialFrame(protocol::ByteCount max_len,
                                                             protocol::Version v);
  [[nodiscard]] std::unique_ptr<wire::Frame> GetHandshakeFrame(protocol::ByteCount max_len,
                                                               protocol::Version v);
  // Only the oldest frame is considered; a smaller one behind it waits its turn.
  [[nodiscard]] std::unique_ptr<wire::Frame> GetAppDataFrame(protocol::ByteCount max_len,
                                                             protocol::Version v);

  // The keys of Initial or Handshake were dropped: nothing of that space is resent. Any other
  // level stops the process.
  void DropPackets(protocol::EncryptionLevel level);

  // Handlers to put beside frames in sent packets: a lost frame comes back into this queue.
  [[nodiscard]] ackhandler::FrameHandler* InitialAckHandler() { return &initial_handler_; }
  [[nodiscard]] ackhandler::FrameHandler* HandshakeAckHandler() { return &handshake_handler_; }
  [[nodiscard]] ackhandler::FrameHandler* AppDataAckHandler() { return &app_data_handler_; }

 private:
  using FrameList = std::deque<std::unique_ptr<wire::Frame>>;
  using CryptoList = std::deque<std::unique_ptr<wire::CryptoFrame>>;

  // Initial and Handshake: CRYPTO frames and the others go to separate lists.
  class cryptoSpaceAckHandler final : public ackhandler::FrameHandler {
   public:
    cryptoSpaceAckHandler(CryptoList& crypto, FrameList& other) : crypto_(crypto), other_(other) {}
    void OnAcked(std::unique_ptr<wire::Frame>) override {}
    void OnLost(std::unique_ptr<wire::Frame> f) override;

   private:
    CryptoList& crypto_;
    FrameList& other_;
  };

  class appDataAckHandler final : public ackhandler::FrameHandler {
   public:
    explicit appDataAckHandler(FrameList& frames) : frames_(frames) {}
    void OnAcked(std::unique_ptr<wire::Frame>) override {}
    void OnLost(std::unique_ptr<wire::Frame> f) override;

   private:
    FrameList& frames_;
  };

  [[nodiscard]] static std::unique_ptr<wire::Frame> GetCryptoSpaceFrame(CryptoList& crypto,
                                                                        FrameList& other,
                                                                        protocol::ByteCount max_len,
                                                                        protocol::Version v);

  FrameList initial_;
  CryptoList initial_crypto_data_;
  FrameList handshake_;
  CryptoList handshake_crypto_data_;
  FrameList app_data_;
  cryptoSpaceAckHandler initial_handler_;
  cryptoSpaceAckHandler handshake_handler_;
  appDataAckHandler app_data_handler_;
};

}  // namespace quic
