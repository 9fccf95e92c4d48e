#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::testing {

// The packet protection of one side of a connection with real keys and no TLS: Initial keys of
// the given connection ID, Handshake and 0-RTT keys derived the Initial way from IDs of their
// own, and 1-RTT keys from fixed secrets. MakeCryptoPair gives the two sides that talk to each
// other. A level's keys can be made unavailable with SetKeyError.
class FakeCryptoSetup final : public handshake::CryptoSetup {
 public:
  FakeCryptoSetup(const protocol::ConnectionID& initial_id, protocol::Perspective perspective);

  // Getters of `level` fail with `err` from now on (ErrKeysNotYetAvailable(), ...).
  void SetKeyError(protocol::EncryptionLevel level, base::Error err);

  void ChangeConnectionID(const protocol::ConnectionID&) override {}
  [[nodiscard]] base::Result<void> Close() override { return {}; }
  [[nodiscard]] handshake::ConnectionState ConnectionState() const override { return {}; }
  void DiscardInitialKeys() override {
    SetKeyError(protocol::EncryptionLevel::kInitial, handshake::ErrKeysDropped());
  }
  [[nodiscard]] base::Result<handshake::LongHeaderOpener*> Get0RTTOpener() override;
  [[nodiscard]] base::Result<handshake::LongHeaderSealer*> Get0RTTSealer() override;
  [[nodiscard]] base::Result<handshake::ShortHeaderOpener*> Get1RTTOpener() override;
  [[nodiscard]] base::Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override;
  [[nodiscard]] base::Result<handshake::LongHeaderOpener*> GetHandshakeOpener() override;
  [[nodiscard]] base::Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override;
  [[nodiscard]] base::Result<handshake::LongHeaderOpener*> GetInitialOpener() override;
  [[nodiscard]] base::Result<handshake::LongHeaderSealer*> GetInitialSealer() override;
  [[nodiscard]] base::Result<base::Bytes> GetSessionTicket() override { return base::Bytes{}; }
  [[nodiscard]] base::Result<void> HandleMessage(base::ByteSpan,
                                                 protocol::EncryptionLevel) override {
    return {};
  }
  [[nodiscard]] handshake::Event NextEvent() override { return {}; }
  void SetHandshakeConfirmed() override {}
  [[nodiscard]] base::Result<void> SetLargest1RTTAcked(protocol::PacketNumber) override {
    return {};
  }
  [[nodiscard]] base::Result<void> StartHandshake(const base::Context&) override { return {}; }

 private:
  template <typename T>
  base::Result<T*> Get(protocol::EncryptionLevel level, T* object) const;

  handshake::InitialAEAD initial_;
  handshake::InitialAEAD handshake_;
  handshake::InitialAEAD zero_rtt_;
  utils::RTTStats rtt_;
  handshake::updatableAEAD one_rtt_;
  std::optional<base::Error> errors_[5];
};

struct CryptoPair {
  std::unique_ptr<FakeCryptoSetup> client;
  std::unique_ptr<FakeCryptoSetup> server;
};
[[nodiscard]] CryptoPair MakeCryptoPair(const protocol::ConnectionID& initial_id);

}  // namespace quic::testing
