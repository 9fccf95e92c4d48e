#pragma once

// The kinds of connection that share a TCP socket, and how the first bytes tell them apart.

#include <string>

#include "p2p-stack/p2p/transport/tcpreuse/internal/sampledconn/sampledconn.h"

namespace p2p::tcpreuse {

// 0 is what a classification that matched nothing gives.
enum class DemultiplexedConnType : int {
  MultistreamSelect = 1,
  HTTP = 2,
  TLS = 3,
};

// "MultistreamSelect", "HTTP", "TLS", or "Unknown(<number>)" for any other value.
[[nodiscard]] std::string String(DemultiplexedConnType t);
// True for the three kinds a listener can register.
[[nodiscard]] bool IsKnown(DemultiplexedConnType t);

// A multistream-select header: its length byte 19 and "/m".
[[nodiscard]] bool IsMultistreamSelect(const sampledconn::Sample& s);
// A TLS handshake record of record-layer version 3.1, 3.2 or 3.3.
[[nodiscard]] bool IsTLS(const sampledconn::Sample& s);
// The first three letters of an HTTP method.
[[nodiscard]] bool IsHTTP(const sampledconn::Sample& s);
// The first of the three tests that matches, else kind 0.
[[nodiscard]] DemultiplexedConnType Classify(const sampledconn::Sample& s);

}  // namespace p2p::tcpreuse
