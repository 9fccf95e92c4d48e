// Linked fully static like the release binary, with the p11-kit stand-in: GnuTLS must still
// initialise, complete a TLS 1.3 handshake (client and server over a socket pair, a freshly
// generated self-signed ECDSA certificate, the client verifying it) and refuse a PKCS#11 URL
// cleanly. Exits 0 and prints one line on success; prints the failing step and exits 1.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The program starts GnuTLS, tries a PKCS#11 URL, then plays both ends of one TLS connection, the
// server on a second thread and the client on the calling one. Check turns a negative GnuTLS code
// into an exception naming the step, and main turns that into the message and the exit code.
// SelfSigned and Session own the GnuTLS objects, so a throw part way still frees what was built.
constexpr const char* kHostName = "static-check.zerla.test";
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// Only negative codes are failures. Some calls return a count on success, such as certificates
// loaded, and those pass.
void Check(int rc, const std::string& what) {
  if (rc < 0) throw std::runtime_error(what + ": " + gnutls_strerror(rc));
}

struct SelfSigned {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~SelfSigned() {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  }
};

// Fills an object the caller owns, so when a step throws, the caller's destructor frees the parts
// already made.
void MakeSelfSigned(SelfSigned& out) {
  Check(gnutls_x509_privkey_init(&out.key), "privkey init");
  Check(gnutls_x509_privkey_generate(out.key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "generate ECDSA key");
  Check(gnutls_x509_crt_init(&out.crt), "crt init");
  const unsigned char serial[] = {0x01};
  std::time_t now = std::time(nullptr);
  Check(gnutls_x509_crt_set_version(out.crt, 3), "set version");
  Check(gnutls_x509_crt_set_serial(out.crt, serial, sizeof serial), "set serial");
  // Valid from 60 s before now, so a small difference in clock readings cannot make the
  // certificate "not yet valid" during the handshake.
  Check(gnutls_x509_crt_set_activation_time(out.crt, now - 60), "set activation");
  Check(gnutls_x509_crt_set_expiration_time(out.crt, now + 3600), "set expiration");
  Check(gnutls_x509_crt_set_dn_by_oid(out.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kHostName,
                                      std::char_traits<char>::length(kHostName)),
        "set common name");
  Check(gnutls_x509_crt_set_subject_alt_name(out.crt, GNUTLS_SAN_DNSNAME, kHostName,
                                             std::char_traits<char>::length(kHostName),
                                             GNUTLS_FSAN_SET),
        "set subject alt name");
  Check(gnutls_x509_crt_set_key(out.crt, out.key), "set key");
  Check(gnutls_x509_crt_set_key_usage(out.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "set key usage");
  // The certificate is its own issuer. Signing comes last because the signature covers the fields
  // set above.
  Check(gnutls_x509_crt_sign2(out.crt, out.crt, out.key, GNUTLS_DIG_SHA256, 0), "self-sign");
}

struct Session {
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ~Session() {
    // The session keeps a pointer to its credentials, not a copy, so it must be freed before them.
    if (session != nullptr) gnutls_deinit(session);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

void Setup(Session& s, unsigned flags, int fd) {
  Check(gnutls_certificate_allocate_credentials(&s.cred), "allocate credentials");
  Check(gnutls_init(&s.session, flags), "session init");
  Check(gnutls_priority_set_direct(s.session, kPriority, nullptr), "set priority");
  gnutls_transport_set_int(s.session, fd);
}

// Retries after non-fatal codes, such as an interrupted call or a warning alert; returns 0 or the
// fatal code.
int Handshake(gnutls_session_t session) {
  int rc;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  return rc;
}

void RunHandshake() {
  SelfSigned identity;
  MakeSelfSigned(identity);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  Session server;
  Setup(server, GNUTLS_SERVER, fds[0]);
  Check(gnutls_certificate_set_x509_key(server.cred, &identity.crt, 1, identity.key),
        "server certificate");
  Check(gnutls_credentials_set(server.session, GNUTLS_CRD_CERTIFICATE, server.cred),
        "server credentials");

  Session client;
  Setup(client, GNUTLS_CLIENT, fds[1]);
  // The self-signed certificate is its own trust anchor, so the client can verify it without a
  // separate CA.
  Check(gnutls_certificate_set_x509_trust(client.cred, &identity.crt, 1), "client trust");
  Check(gnutls_credentials_set(client.session, GNUTLS_CRD_CERTIFICATE, client.cred),
        "client credentials");
  Check(gnutls_server_name_set(client.session, GNUTLS_NAME_DNS, kHostName,
                               std::char_traits<char>::length(kHostName)),
        "server name");
  // Makes the handshake itself fail on an untrusted chain or a wrong name. GnuTLS keeps the
  // pointer, so the name must outlive the session, as this constant does.
  gnutls_session_set_verify_cert(client.session, kHostName, 0);

  int server_rc = 0;
  std::string received;
  // Both ends block on their sockets, so they have to run at the same time. server_rc and received
  // need no lock: this thread reads them only after the join.
  std::thread server_thread([&] {
    server_rc = Handshake(server.session);
    if (server_rc < 0) {
      close(fds[0]);  // lets the client's handshake fail instead of waiting
      return;
    }
    char buf[16];
    ssize_t n = gnutls_record_recv(server.session, buf, sizeof buf);
    if (n > 0) received.assign(buf, static_cast<size_t>(n));
    gnutls_bye(server.session, GNUTLS_SHUT_WR);
  });
  int client_rc = Handshake(client.session);
  if (client_rc >= 0) {
    client_rc = static_cast<int>(gnutls_record_send(client.session, "ping", 4));
  }
  // Ends a server still blocked in its handshake or read; without it the join could wait forever.
  if (client_rc < 0) close(fds[1]);
  server_thread.join();
  // When both sides failed, the server's code is the one reported.
  Check(server_rc, "server handshake");
  Check(client_rc, "client handshake");
  if (received != "ping") throw std::runtime_error("server received \"" + received + "\"");
  for (gnutls_session_t s : {client.session, server.session}) {
    if (gnutls_protocol_get_version(s) != GNUTLS_TLS1_3) {
      throw std::runtime_error("negotiated a version other than TLS 1.3");
    }
  }
  char* desc = gnutls_session_get_desc(client.session);
  std::printf("static TLS check: handshake completed, %s\n", desc != nullptr ? desc : "TLS 1.3");
  gnutls_free(desc);
  close(fds[0]);
  close(fds[1]);
}

// With no PKCS#11 support a token URL must give an error, not a crash or a hang.
void CheckPkcs11Refused() {
  // Only the credentials are allocated; the session stays null and the destructor skips it.
  Session s;
  Check(gnutls_certificate_allocate_credentials(&s.cred), "allocate credentials");
  int rc = gnutls_certificate_set_x509_key_file(s.cred, "pkcs11:object=cert", "pkcs11:object=key",
                                                GNUTLS_X509_FMT_PEM);
  // Check does not fit here, since a negative code is the expected result.
  if (rc >= 0) throw std::runtime_error("a PKCS#11 URL was accepted");
}

}  // namespace

int main() {
  try {
    Check(gnutls_global_init(), "gnutls_global_init");
    CheckPkcs11Refused();
    RunHandshake();
    gnutls_global_deinit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "static TLS check failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
