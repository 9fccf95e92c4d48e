#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quic::handshake {

// The few fields of TLS 1.3 handshake messages (RFC 8446, section 4) that the driver reads
// itself. Each takes one whole message, header included; anything malformed reads as absent.

// The ticket of a NewSessionTicket message, which clients send back as PSK identity.
[[nodiscard]] std::optional<base::Bytes> NewSessionTicketIdentity(base::ByteSpan message);

// The first PSK identity a ClientHello offers, the only one early data can go with.
[[nodiscard]] std::optional<base::Bytes> ClientHelloFirstPSKIdentity(base::ByteSpan message);

// The host name a ClientHello asks for (server_name extension); empty when it names none.
[[nodiscard]] std::string ClientHelloServerName(base::ByteSpan message);

// The ALPN protocols a ClientHello offers, in its order.
[[nodiscard]] std::vector<std::string> ClientHelloALPN(base::ByteSpan message);

// Whether an EncryptedExtensions message accepts early data, or a NewSessionTicket message allows
// it; false for anything else.
[[nodiscard]] bool AllowsEarlyData(base::ByteSpan message);

// The length of the first handshake message in `data` once it is complete, else nothing.
[[nodiscard]] std::optional<size_t> CompleteMessageLength(base::ByteSpan data);

}  // namespace quic::handshake
