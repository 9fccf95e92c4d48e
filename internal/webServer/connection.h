#pragma once

// One accepted connection of a management server, served on the calling thread: requests one
// after another (keep-alive), each read within the request time-out and bounded in size, until
// the client closes, a request says close, a WebSocket route takes the socket, or ctx is done.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "internal/webServer/engine.h"
#include "internal/webServer/request_log.h"

namespace zerla::webServer {

inline constexpr size_t kMaxRequestHeader = 8 * 1024;   // larger: 431
inline constexpr size_t kMaxRequestBody = 1024 * 1024;  // larger: 413
// A request (its header and body) must have arrived this long after the connection or the
// previous answer; a client that sends nothing is closed then.
inline constexpr base::Duration kRequestTimeout = base::seconds(10);

// The HTTPS server's certificate and key, ready for TLS 1.3-only handshakes.
struct TlsCredentials;
// `cert_pem` a PEM certificate (chain), `key_pem` its PEM PKCS#8 private key.
[[nodiscard]] base::Result<std::shared_ptr<TlsCredentials>> LoadTlsCredentials(
    std::string_view cert_pem, std::string_view key_pem);

struct ConnectionOptions {
  const Engine* engine = nullptr;
  // An HTTPS connection starts with a TLS handshake; without credentials it fails at once.
  bool https = false;
  std::shared_ptr<TlsCredentials> tls{};
  base::Clock* clock = &base::RealClock();
  base::Duration request_timeout = kRequestTimeout;
  RequestLogSink request_log{};  // none: nothing is logged
};

void ServeConnection(base::UniqueFd socket, const ConnectionOptions& options,
                     const base::Context& ctx);

}  // namespace zerla::webServer
