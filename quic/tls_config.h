#pragma once

// The TLS settings (quic::handshake::TLSConfig with its certificate, verification and per-client
// callbacks) that both TLS drivers take: a QUIC endpoint's handshake and TLS over a byte stream.

#include "quic/internal/handshake/tls_config.h"
