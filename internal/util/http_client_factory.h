#pragma once

#include <functional>

#include "base/time.h"
#include "internal/util/http_client.h"

namespace zerla::util {

// Makes the client for a time-out, unchanged (zero: no limit). The control plane installs one
// that dials through its tunnel while it runs, so that calls to the controller take the tunnel.
using HTTPClientFactory = std::function<HTTPClient(base::Duration timeout)>;

// Installs `factory` for every later NewHTTPClient; an empty function removes it. Thread-safe:
// a client maker sees the old factory or the new one, never a half-replaced one.
void SetHTTPClientFactory(HTTPClientFactory factory);

// The factory's client when one is installed; otherwise a plain client over kernel sockets with
// `timeout`, or 10 s when `timeout` is not above zero.
[[nodiscard]] HTTPClient NewHTTPClient(base::Duration timeout);

inline constexpr base::Duration kDefaultHTTPTimeout = std::chrono::seconds(10);

}  // namespace zerla::util
