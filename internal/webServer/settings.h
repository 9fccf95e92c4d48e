#pragma once

// The installation's settings of the management API: the token signing key, the controller's
// credentials and the HTTPS certificate with its key. None has a built-in value, and the file
// and the key hold secrets: both must be readable by their owner only (0600 or stricter).
//
//   api:
//     token_signing_key: "…"
//     controller_user: "…"
//     controller_password: "…"
//   https:
//     certificate_file: /etc/zerla-agent/https.crt   # PEM
//     private_key_file: /etc/zerla-agent/https.key   # PEM, PKCS#8
//   controller_link:                                 # the controller link's deployment
//     bootstrap_peer_addrs: ["/dns4/…/udp/…/quic-v1/p2p/…", …]
//     relay_peer_addrs: ["/dns4/…/udp/…/quic-v1/p2p/…"]
//     discovery_relay_addrs: ["/dns4/…/udp/4002/quic-v1/p2p/…", "/dns4/…/tcp/4002/p2p/…"]
//     local_relay_host: relay.local
//     local_relay_peer_id: "12D3Koo…"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/middleware/token.h"
#include "base/result.h"
#include "internal/webServer/connection.h"

namespace zerla::webServer {

inline constexpr std::string_view kSettingsPath = "/etc/zerla-agent/settings.yaml";

// The controller link's deployment: its bootstrap peers and built-in relays, the relay of relay
// discovery, and the on-premises relay (host name in ".local" and peer ID).
struct ControllerLinkSettings {
  std::vector<std::string> bootstrap_peer_addrs;
  std::vector<std::string> relay_peer_addrs;
  std::vector<std::string> discovery_relay_addrs;
  std::string local_relay_host;
  std::string local_relay_peer_id;
};

struct Settings {
  middleware::TokenSettings token;
  std::string https_certificate_file;
  std::string https_private_key_file;
  ControllerLinkSettings controller_link{};
};

// Reads the settings file; a missing, unreadable, malformed or too open file is an error that
// names the file and what is wrong.
[[nodiscard]] base::Result<Settings> LoadSettings(const std::string& path);

// The whole of a file only its owner may read; one that group or others may read or write is
// refused.
[[nodiscard]] base::Result<std::string> ReadPrivateFile(const std::string& path);

// The certificate and private key that `settings` name, ready for the HTTPS server.
[[nodiscard]] base::Result<std::shared_ptr<TlsCredentials>> LoadHttpsCredentials(
    const Settings& settings);

}  // namespace zerla::webServer
