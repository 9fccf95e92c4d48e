#include "quic/internal/protocol/tls_level.h"

#include "quic/internal/protocol/panic.h"

namespace quic::protocol {

gnutls_record_encryption_level_t ToTLSEncryptionLevel(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::kInitial:
      return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case EncryptionLevel::kHandshake:
      return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case EncryptionLevel::k0RTT:
      return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    case EncryptionLevel::k1RTT:
      return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  Panic(fmt::format("unexpected encryption level: {}", level));
}

EncryptionLevel FromTLSEncryptionLevel(gnutls_record_encryption_level_t level) {
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
      return EncryptionLevel::kInitial;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      return EncryptionLevel::kHandshake;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY:
      return EncryptionLevel::k0RTT;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
      return EncryptionLevel::k1RTT;
  }
  Panic(fmt::format("unexpect encryption level: {}", static_cast<int>(level)));
}

}  // namespace quic::protocol
