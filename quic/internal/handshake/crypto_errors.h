#pragma once

#include "base/error.h"

namespace quic::handshake {

// Identity sentinels, matched with err.Is(...): the unpacker drops a packet that fails to open,
// and buffers or discards one whose keys are missing.

// "decryption failed": the AEAD refused the packet.
[[nodiscard]] const base::Error& ErrDecryptionFailed();
// "CryptoSetup: keys at this encryption level not yet available"
[[nodiscard]] const base::Error& ErrKeysNotYetAvailable();
// "CryptoSetup: keys were already dropped"
[[nodiscard]] const base::Error& ErrKeysDropped();

}  // namespace quic::handshake
