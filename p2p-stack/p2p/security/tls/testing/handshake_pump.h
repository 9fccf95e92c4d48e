#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "quic/tls_conn.h"

namespace p2p::tls::testing {

// Answers a handshake's questions with fixed transport parameters and no resumption.
class FixedParamsHandler final : public ::quic::handshake::quicTLSHandler {
 public:
  base::Bytes TransportParametersRequired() override { return {0x01, 0x00}; }
  bool ResumeSession(const std::vector<base::Bytes>& /*extra*/, bool /*early*/) override {
    return false;
  }
};

// Moves handshake bytes between the two sides until neither has more to say; the first error
// of either side ends it.
[[nodiscard]] base::Result<void> Pump(::quic::handshake::quicTLSConn& client,
                                      ::quic::handshake::quicTLSConn& server);

}  // namespace p2p::tls::testing
