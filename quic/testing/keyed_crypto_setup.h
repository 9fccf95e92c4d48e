/*
 * Hands each packet-protection call of the crypto setup interface, and the discarding of Initial
 * keys, to one owned FakeCryptoSetup. A derived test driver inherits these overrides and supplies
 * the rest of the interface, so packets are really sealed and opened while the driver decides how
 * the handshake goes. Whatever a test changes through Keys() shows up in the next opener or sealer
 * lookup, because nothing is cached here.
 */
#pragma once

#include <memory>
#include <utility>

#include "quic/internal/handshake/crypto_setup.h"
#include "quic/testing/fake_crypto_setup.h"

namespace quic::testing {

// The part every test handshake driver shares: the real packet protection of FakeCryptoSetup
// (make a level's keys unavailable through Keys()). The handshake itself is the subclass's.
class KeyedCryptoSetup : public handshake::CryptoSetup {
 public:
  explicit KeyedCryptoSetup(std::unique_ptr<FakeCryptoSetup> keys) : keys_(std::move(keys)) {}

  [[nodiscard]] FakeCryptoSetup& Keys() { return *keys_; }

  void DiscardInitialKeys() override { keys_->DiscardInitialKeys(); }
  [[nodiscard]] base::Result<handshake::LongHeaderOpener*> Get0RTTOpener() override {
    return keys_->Get0RTTOpener();
  }
  [[nodiscard]] base::Result<handshake::LongHeaderSealer*> Get0RTTSealer() override {
    return keys_->Get0RTTSealer();
  }
  [[nodiscard]] base::Result<handshake::ShortHeaderOpener*> Get1RTTOpener() override {
    return keys_->Get1RTTOpener();
  }
  [[nodiscard]] base::Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override {
    return keys_->Get1RTTSealer();
  }
  [[nodiscard]] base::Result<handshake::LongHeaderOpener*> GetHandshakeOpener() override {
    return keys_->GetHandshakeOpener();
  }
  [[nodiscard]] base::Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override {
    return keys_->GetHandshakeSealer();
  }
  [[nodiscard]] base::Result<handshake::LongHeaderOpener*> GetInitialOpener() override {
    return keys_->GetInitialOpener();
  }
  [[nodiscard]] base::Result<handshake::LongHeaderSealer*> GetInitialSealer() override {
    return keys_->GetInitialSealer();
  }

 private:
  // Set once by the constructor and dereferenced without a check, so null must not be passed in.
  std::unique_ptr<FakeCryptoSetup> keys_;
};

}  // namespace quic::testing
