/*
 * Builds one GnuTLS session from a TLSConfig and turns its failures into errors. InitSession
 * stores this object's address in the session, and Of gets it back when GnuTLS calls VerifyPeer or
 * KeyLog during the handshake. A callback can return only a code to GnuTLS, so VerifyPeer leaves
 * the configured callback's reason for a refusal in peer_rejected_, where Fail finds it
 * afterwards. The session borrows the credentials held by config_, which must keep them while the
 * session uses them.
 */
#include "quic/internal/handshake/tls_session.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quic::handshake {

struct tlsSessionCallbacks {
  // The standard check of a server's certificate (client, unless skipped), then the
  // configuration's own.
  static int VerifyPeer(gnutls_session_t s) noexcept {
    tlsSession& conn = tlsSession::Of(s);
    try {
      if (!conn.server_ && !conn.config_.InsecureSkipVerify) {
        const std::string& name = conn.config_.ServerName;
        unsigned status = 0;
        // A negative result means the check could not be made, a non-zero status that the
        // certificate did not pass it. With a null name no host name is compared.
        if (gnutls_certificate_verify_peers3(s, name.empty() ? nullptr : name.c_str(), &status) <
                0 ||
            status != 0) {
          return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
        }
      }
      if (!conn.config_.VerifyPeerCertificate) return 0;
      if (auto ok = conn.config_.VerifyPeerCertificate(conn.PeerCertificates()); !ok) {
        conn.peer_rejected_ = ok.error();
        return GNUTLS_E_CERTIFICATE_ERROR;
      }
      return 0;
    } catch (...) {
      // A callback that throws counts as a refusal.
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
  }

  static int KeyLog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) noexcept {
    const auto& writer = tlsSession::Of(s).config_.KeyLogWriter;
    if (!writer) return 0;
    try {
      gnutls_datum_t client_random{};
      // The client random lets a reader of the log match a line to its connection.
      gnutls_session_get_random(s, &client_random, nullptr);
      writer(fmt::format("{} {} {}\n", label,
                         base::Hex(base::ByteSpan(client_random.data, client_random.size)),
                         base::Hex(base::ByteSpan(secret->data, secret->size))));
    } catch (...) {
      // A failing log must not fail the handshake it only records.
    }
    return 0;
  }
};

tlsSession& tlsSession::Of(gnutls_session_t s) {
  return *static_cast<tlsSession*>(gnutls_session_get_ptr(s));
}

tlsSession::tlsSession(TLSConfig config) : config_(std::move(config)) {}

tlsSession::~tlsSession() {
  // Runs before config_ is destroyed, so the credentials outlive the session.
  if (session_ != nullptr) gnutls_deinit(session_);
}

base::Result<void> tlsSession::InitSession(bool server, unsigned flags,
                                           const char* priority_suffix) {
  if (session_ != nullptr) {
    gnutls_deinit(session_);
    session_ = nullptr;
  }
  server_ = server;
  if (int rv = gnutls_init(&session_, flags); rv < 0) {
    // Keeps the destructor from passing whatever a failed gnutls_init left here to gnutls_deinit.
    session_ = nullptr;
    return std::unexpected(base::Errorf("tls: {}", gnutls_strerror(rv)));
  }
  gnutls_session_set_ptr(session_, this);
  gnutls_session_set_keylog_function(session_, tlsSessionCallbacks::KeyLog);
  // "NORMAL" with the stream driver's suffix becomes "NORMAL:-VERS-ALL:+VERS-TLS1.3": the later
  // parts remove all versions and put one back, so the suffix has to come last.
  const std::string priority = config_.Priority + priority_suffix;
  if (int rv = gnutls_priority_set_direct(session_, priority.c_str(), nullptr); rv < 0) {
    return std::unexpected(
        base::Errorf("tls: priority \"{}\": {}", config_.Priority, gnutls_strerror(rv)));
  }
  if (config_.Certificates) {
    if (int rv =
            gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, config_.Certificates.get());
        rv < 0) {
      return std::unexpected(Fail(rv));
    }
  }
  if (!server && !config_.ServerName.empty()) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, config_.ServerName.data(),
                           config_.ServerName.size());
  }
  // At most one of the two checks is installed. VerifyPeer makes the standard check itself where
  // it applies, so the configured callback can run after it; a client with neither setting uses
  // GnuTLS's own.
  if (config_.VerifyPeerCertificate || (!server && config_.InsecureSkipVerify)) {
    gnutls_session_set_verify_function(session_, tlsSessionCallbacks::VerifyPeer);
  } else if (!server) {
    gnutls_session_set_verify_cert(
        session_, config_.ServerName.empty() ? nullptr : config_.ServerName.c_str(), 0);
  }
  if (server && config_.RequireClientCertificate) {
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  }
  if (!config_.NextProtos.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : config_.NextProtos) {
      // gnutls_datum_t has no const form, hence the cast; GnuTLS copies the names, so the vector
      // may go after the call.
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    if (int rv = gnutls_alpn_set_protocols(
            session_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
        rv < 0) {
      return std::unexpected(Fail(rv));
    }
  }
  return {};
}

base::Error tlsSession::Fail(int rv) {
  // The stream driver's HandshakeFailed sets alert_ when an alert was received or sent, and no
  // second one goes out here.
  if (!alert_ && gnutls_error_is_fatal(rv) != 0) {
    gnutls_alert_send_appropriate(session_, rv);
  }
  // The callback's own reason takes precedence, as `rv` says only that the certificate was
  // refused.
  if (peer_rejected_) {
    base::Error rejected =
        base::Error::WithCauses(TLSAlertError{alert_.value_or(GNUTLS_A_BAD_CERTIFICATE)},
                                fmt::format("tls: {} (alert {})", peer_rejected_->Message(),
                                            alert_.value_or(GNUTLS_A_BAD_CERTIFICATE)),
                                {*peer_rejected_});
    if (!failure_) failure_ = rejected;
    return rejected;
  }
  base::Error err =
      alert_ ? base::Error(TLSAlertError{*alert_},
                           fmt::format("tls: {} (alert {})", gnutls_strerror(rv), *alert_))
             : base::Error(fmt::format("tls: {}", gnutls_strerror(rv)));
  // The first failure is kept; later ones are returned but do not replace it.
  if (!failure_) failure_ = err;
  return err;
}

std::vector<base::Bytes> tlsSession::PeerCertificates() const {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
  std::vector<base::Bytes> raw;
  // Without peer certificates count stays 0 and the result is empty. The bytes belong to the
  // session, so they are copied.
  for (unsigned i = 0; i < count; ++i)
    raw.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return raw;
}

std::string tlsSession::NegotiatedProtocol() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace quic::handshake
