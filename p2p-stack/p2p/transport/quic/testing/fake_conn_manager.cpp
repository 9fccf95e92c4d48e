/*
 * Stands in for the QUIC connection manager in transport tests, without sockets or TLS. Listens
 * return a fake listener fed from a queue, and dials hand out a connection prepared beforehand,
 * after running the caller's certificate check on prepared certificates. Each call's arguments are
 * recorded under a mutex for the test to read back.
 */
#include "p2p-stack/p2p/transport/quic/testing/fake_conn_manager.h"

#include "base/select.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"

namespace p2p::quic::testing {

// Plays the server's part of a handshake: picks the config for the client, then runs its
// certificate check on the given certificates.
base::Result<void> ServerHandshake(const ::quic::handshake::TLSConfig& tls,
                                   const std::vector<base::Bytes>& certs) {
  ::quic::handshake::TLSConfig chosen = tls;
  if (chosen.GetConfigForClient) {
    ::quic::handshake::ClientHelloInfo info{.SupportedProtos = {"libp2p"}};
    auto per_client = chosen.GetConfigForClient(info);
    if (!per_client) return std::unexpected(std::move(per_client).error());
    // A null result means no special config for this client, so the original one stays in use.
    if (*per_client) chosen = std::move(**per_client);
  }
  if (!chosen.VerifyPeerCertificate) return std::unexpected(base::Error("no certificate check"));
  return chosen.VerifyPeerCertificate(certs);
}

base::Result<std::shared_ptr<::quic::Connection>> FakeQUICListener::Accept(
    const base::Context& ctx) {
  auto c = queue_.Pop(ctx);
  // Whatever made Pop fail, a closed queue or an ended context, the caller sees a closed listener.
  if (!c) return std::unexpected(network::ErrListenerClosed);
  return *c;
}

base::Result<void> FakeQUICListener::Close() {
  ++closeCalls_;
  queue_.Close();
  return {};
}

base::Result<std::shared_ptr<quicreuse::QUICListener>> FakeConnManager::ListenQUICAndAssociate(
    const void* association, const multiaddr::Multiaddr& addr,
    const ::quic::handshake::TLSConfig& tls, quicreuse::AllowWindowIncreaseFunc allow) {
  auto udp = quicreuse::FromQuicMultiaddr(addr);
  // A bad address is refused before anything is recorded, so listens counts only successful calls.
  if (!udp) return std::unexpected(std::move(udp).error());
  auto l = std::make_shared<FakeQUICListener>(udp->first, std::vector{addr});
  std::lock_guard lock(mu_);
  ++record_.listens;
  record_.association = association;
  record_.tls = tls;
  record_.allow = std::move(allow);
  record_.listener = l;
  return l;
}

base::Result<std::shared_ptr<::quic::Connection>> FakeConnManager::DialQUIC(
    const base::Context& ctx, const multiaddr::Multiaddr& /*raddr*/,
    const ::quic::handshake::TLSConfig& tls, quicreuse::AllowWindowIncreaseFunc allow) {
  std::shared_ptr<FakeQUICConnection> next;
  std::vector<base::Bytes> certs;
  {
    std::lock_guard lock(mu_);
    // Counted first, so dials that fail below are included.
    ++record_.dials;
    const void* const* association = ctx.Value(quicreuse::associationKey);
    record_.association = association != nullptr ? *association : nullptr;
    record_.tls = tls;
    record_.allow = std::move(allow);
    // Taken out, so each prepared connection serves one dial; another dial needs a new
    // PrepareDial. The certificates are copied and stay.
    next = std::exchange(next_, nullptr);
    certs = certs_;
  }
  if (next == nullptr) return std::unexpected(base::Error("no dial prepared"));
  // Runs after the lock is released, so the callback may itself use this manager.
  if (auto ok = tls.VerifyPeerCertificate(certs); !ok) {
    return std::unexpected(base::Wrap(std::move(ok).error(), "CRYPTO_ERROR 0x12a (local)"));
  }
  return next;
}

void FakeConnManager::PrepareDial(std::shared_ptr<FakeQUICConnection> c,
                                  std::vector<base::Bytes> certs) {
  std::lock_guard lock(mu_);
  next_ = std::move(c);
  certs_ = std::move(certs);
}

FakeConnManager::Record FakeConnManager::record() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, which later calls do not change.
  return record_;
}

}  // namespace p2p::quic::testing
