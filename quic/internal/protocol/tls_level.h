#pragma once

#include <gnutls/gnutls.h>

#include "quic/internal/protocol/protocol.h"

namespace quic::protocol {

// The TLS layer's level for `level`; a level outside the four is a programming error and stops
// the process.
[[nodiscard]] gnutls_record_encryption_level_t ToTLSEncryptionLevel(EncryptionLevel level);
// The inverse; an unknown TLS level stops the process.
[[nodiscard]] EncryptionLevel FromTLSEncryptionLevel(gnutls_record_encryption_level_t level);

}  // namespace quic::protocol
