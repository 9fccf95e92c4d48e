/*
 * Builds each sentinel error on first use and returns that same object from then on; it is never
 * deleted, so references stay valid even during static destruction.
 */
#include "quic/internal/handshake/crypto_errors.h"

namespace quic::handshake {

const base::Error& ErrDecryptionFailed() {
  static const base::Error& err = *new base::Error("decryption failed");
  return err;
}

const base::Error& ErrKeysNotYetAvailable() {
  static const base::Error& err =
      *new base::Error("CryptoSetup: keys at this encryption level not yet available");
  return err;
}

const base::Error& ErrKeysDropped() {
  static const base::Error& err = *new base::Error("CryptoSetup: keys were already dropped");
  return err;
}

}  // namespace quic::handshake
