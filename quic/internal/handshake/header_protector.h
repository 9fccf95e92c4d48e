#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

// Header protection (RFC 9001, section 5.4): a mask computed from a 16-byte sample of the
// ciphertext hides the low bits of the first byte (4 for long headers, 5 for short ones) and the
// packet-number bytes. Applying it twice restores the header. One object per direction and
// header form; the mask buffer is reused, so not for two threads at once.
class headerProtector {
 public:
  virtual ~headerProtector() = default;
  // Both change `first_byte` and the 1 to 4 `pn_bytes` in place. A sample of any other size than
  // 16 bytes stops the process with "invalid sample size".
  virtual void DecryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                             std::span<uint8_t> pn_bytes) = 0;
  virtual void EncryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                             std::span<uint8_t> pn_bytes) = 0;
};

// The header protector of `suite` with the key expanded from `traffic_secret` under the header
// protection label of `version`: AES for the AES-GCM suites, ChaCha20 for ChaCha20-Poly1305.
[[nodiscard]] std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite,
                                                                  base::ByteSpan traffic_secret,
                                                                  bool is_long_header,
                                                                  protocol::Version version);

}  // namespace quic::handshake
