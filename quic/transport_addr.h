#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/endpoint.h"
#include "base/result.h"

namespace quic {

// "host:port" or "[host]:port" split into host and port; anything else is an error.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> splitHostPort(
    std::string_view hostport);

// The first UDP address "host:port" resolves to; an empty host is the unspecified IPv4 address.
[[nodiscard]] base::Result<base::Endpoint> resolveUDPAddr(std::string_view hostport);

}  // namespace quic
