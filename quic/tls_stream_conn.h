#pragma once

// TLS 1.3 over a byte stream (quic::handshake::tlsStreamConn and the RecordStream it runs over),
// on the same settings as a QUIC endpoint's handshake: the secure channel of TCP connections.

#include "quic/internal/handshake/tls_stream_conn.h"
