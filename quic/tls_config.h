#pragma once

// The TLS settings a QUIC endpoint takes (quic::handshake::TLSConfig with its certificate,
// verification and session callbacks), for users of the stack that build them.

#include "quic/internal/handshake/tls_config.h"
