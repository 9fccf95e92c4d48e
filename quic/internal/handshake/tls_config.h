#pragma once

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"

namespace quic::handshake {

// What a client keeps of a TLS session for resumption: GnuTLS's own session data, whether its
// ticket allows early data, and the extra entries the handshake driver attached.
struct ClientSessionState {
  base::Bytes TLSData{};
  bool EarlyData = false;
  std::vector<base::Bytes> Extra{};
};

// What the handshake driver attaches to a session: whether it allows early data and its own
// extra entries.
struct SessionExtra {
  bool EarlyData = false;
  std::vector<base::Bytes> Extra{};
};

// The network connection a TLS callback sees: what it needs of it is the two addresses.
class NetConn {
 public:
  virtual ~NetConn() = default;
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  [[nodiscard]] virtual base::Result<size_t> Write(base::ByteSpan data) = 0;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Endpoint LocalAddr() const = 0;
  [[nodiscard]] virtual base::Endpoint RemoteAddr() const = 0;
  [[nodiscard]] virtual base::Result<void> SetDeadline(base::Time t) = 0;
  [[nodiscard]] virtual base::Result<void> SetReadDeadline(base::Time t) = 0;
  [[nodiscard]] virtual base::Result<void> SetWriteDeadline(base::Time t) = 0;
};

// What a server knows of a client once its ClientHello has arrived, for the server's per-client
// callbacks.
struct ClientHelloInfo {
  // The name the client asked for (SNI); empty when it sent none.
  std::string ServerName{};
  // The ALPN protocols the client offers, in its order.
  std::vector<std::string> SupportedProtos{};
  // The connection the client came in on; callbacks may replace it for the ones they call.
  std::shared_ptr<NetConn> Conn{};
  // The context the handshake was started under.
  base::Context Context{};
};

struct TLSConfig;

// Server: the configuration for one client instead of the listener's, or nullopt to keep the
// listener's. An error fails the handshake with an internal_error alert.
using GetConfigForClientFunc =
    std::function<base::Result<std::optional<TLSConfig>>(ClientHelloInfo& info)>;
// Server: the certificate (credentials) for one client, or null for the configuration's own
// Certificates. An error fails the handshake with an internal_error alert.
using GetCertificateFunc =
    std::function<base::Result<std::shared_ptr<gnutls_certificate_credentials_st>>(
        ClientHelloInfo& info)>;

// Client sessions by server name. Thread-safe: connections of one configuration share it.
class ClientSessionCache {
 public:
  [[nodiscard]] std::optional<ClientSessionState> Get(const std::string& key) const;
  void Put(const std::string& key, ClientSessionState state);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, ClientSessionState> sessions_;
};

// The TLS settings of a QUIC endpoint. Copies share the credentials, the session cache and the
// server's session-ticket keys, so every connection of one listener can resume the others.
struct TLSConfig {
  TLSConfig();

  // Certificate and key (server), trusted authorities (client).
  std::shared_ptr<gnutls_certificate_credentials_st> Certificates;
  // The name the client asks for and checks the server's certificate against; also the key of
  // its cached sessions.
  std::string ServerName;
  // ALPN protocols in order of preference; a handshake without a common one fails.
  std::vector<std::string> NextProtos;
  // A GnuTLS priority string; the driver restricts it to TLS 1.3.
  std::string Priority = "NORMAL";
  bool SessionTicketsDisabled = false;
  // Server: ask every client for a certificate and fail the handshake when it sends none. No
  // trusted authority is consulted; VerifyPeerCertificate judges what arrives.
  bool RequireClientCertificate = false;
  // Client: skip the check of the server's certificate against the trusted authorities and the
  // server name; VerifyPeerCertificate, when set, still runs.
  bool InsecureSkipVerify = false;
  // Both sides: called with the peer's certificates (DER, its own first) once they arrive and the
  // standard check, if any, has passed. An error fails the handshake with a bad_certificate alert
  // and stays reachable as the cause of the handshake's error.
  std::function<base::Result<void>(const std::vector<base::Bytes>& raw_certs)>
      VerifyPeerCertificate;
  // Receives every secret of the handshake as one line of the NSS key-log format, newline
  // included. Debugging only: whoever holds the lines can decrypt the connection.
  std::function<void(std::string_view line)> KeyLogWriter;
  std::shared_ptr<handshake::ClientSessionCache> ClientSessionCache;
  // Server only; both are asked once the ClientHello is complete, the configuration first.
  GetConfigForClientFunc GetConfigForClient;
  GetCertificateFunc GetCertificate;

  // The server's session-ticket key, made on first use and shared by all copies.
  [[nodiscard]] const gnutls_datum_t& SessionTicketKey();
  // The server's replay protection for early data, shared by all copies: each ClientHello that
  // offers early data is accepted once within the window.
  [[nodiscard]] gnutls_anti_replay_t AntiReplay();
  // The extra data of the server's tickets by ticket identity. GnuTLS's TLS 1.3 tickets carry
  // nothing of ours, and they are sealed with a key that lives only in this process, so the
  // server keeps the data beside the key for the newest kMaxRememberedTickets tickets instead.
  static constexpr size_t kMaxRememberedTickets = 10'000;
  void RememberTicket(base::Bytes identity, SessionExtra extra);
  [[nodiscard]] std::optional<SessionExtra> LookUpTicket(base::ByteSpan identity) const;

 private:
  struct TicketKey;
  std::shared_ptr<TicketKey> ticket_key_;
};

}  // namespace quic::handshake
