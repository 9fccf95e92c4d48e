#pragma once

// The one DNS exchange the stack makes: an A query and the first address of its answer.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "internal/tcpip/wire.h"

namespace zerla::tcpip {

// A recursive query for the A records of `name`; fails for a name DNS cannot carry.
[[nodiscard]] base::Result<base::Bytes> BuildQuery(uint16_t id, const std::string& name);
// The answer to query `id`: its first address, or the error the server gave ("no such host").
// nullopt for a message that is no answer to it, which the caller ignores.
[[nodiscard]] std::optional<base::Result<Ipv4>> ParseAnswer(base::ByteSpan message, uint16_t id);

}  // namespace zerla::tcpip
