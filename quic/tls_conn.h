#pragma once

// The TLS 1.3 handshake of a QUIC connection (quic::handshake::quicTLSConn and its alert error),
// for users that drive a handshake by hand: the secure channel's tests pump one in memory.

#include "quic/internal/handshake/quic_tls_conn.h"
