/*
 * Runs QUIC listens and dials over a table of UDP sockets, each paired with its own Transport. A
 * listen opens a socket, starts listening on its Transport and only then enters the pair in the
 * table; the listener it returns holds that entry and a weak link back for closing. A dial picks
 * an entry from the same table or from the dial sockets, opening one if none fits. The closed flag
 * and both lists are guarded by one mutex, and entries are taken off the lists under it but closed
 * after it is released.
 */
#include "p2p-stack/p2p/transport/quic/socket_manager.h"

#include <netinet/in.h>

#include <algorithm>

#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "quic/udp_socket.h"

namespace p2p::quic {

// Shared by the table, the listener and a dial in progress, so it stays valid after it leaves the
// table. The Transport closes first because it runs on the socket.
struct socketManager::socketEntry {
  std::shared_ptr<::quic::UdpSocket> socket;
  std::unique_ptr<::quic::Transport> transport;
  // A key compared by address and not dereferenced here. It stays null for dial sockets.
  const void* association = nullptr;

  // The Transport leaves a socket it did not open to its owner.
  void Close() const {
    (void)transport->Close();
    (void)socket->Close();
  }
};

namespace {

// Port 0 lets the kernel choose, and the wildcard address leaves the local interface open.
base::Endpoint AnyAddr(sa_family_t family) {
  return *base::Endpoint::FromIP(family == AF_INET6 ? "::" : "0.0.0.0", 0);
}

}  // namespace

// The connections of one listening socket; closing it closes the socket.
class socketListener final : public quicreuse::QUICListener {
 public:
  socketListener(std::weak_ptr<socketManager> manager,
                 std::shared_ptr<socketManager::socketEntry> entry,
                 std::shared_ptr<::quic::Listener> ln)
      : manager_(std::move(manager)), entry_(std::move(entry)), ln_(std::move(ln)) {}

  base::Result<std::shared_ptr<::quic::Connection>> Accept(const base::Context& ctx) override {
    return ln_->Accept(ctx);
  }
  // Read from the bound socket, so a listen on port 0 reports the port actually in use.
  base::Endpoint Addr() const override { return entry_->socket->LocalAddr(); }
  std::vector<multiaddr::Multiaddr> Multiaddrs() const override {
    auto addr = quicreuse::ToQuicMultiaddr(Addr(), ::quic::protocol::kVersion1);
    if (!addr) return {};
    return {*addr};
  }
  base::Result<void> Close() override {
    // The caller gets this result; releasing the entry below reports none.
    auto result = ln_->Close();
    // A manager that is gone has closed the socket already.
    if (auto manager = manager_.lock()) manager->closeListening(entry_);
    return result;
  }

 private:
  // Weak, so an open listener does not keep the manager alive.
  const std::weak_ptr<socketManager> manager_;
  const std::shared_ptr<socketManager::socketEntry> entry_;
  const std::shared_ptr<::quic::Listener> ln_;
};

socketManager::socketManager(::quic::Config config) : config_(std::move(config)) {}

socketManager::~socketManager() { (void)Close(); }

base::Result<std::shared_ptr<socketManager::socketEntry>> socketManager::open(
    const base::Endpoint& local) {
  auto socket = ::quic::UdpSocket::Listen(local);
  if (!socket) return std::unexpected(std::move(socket).error());
  auto entry = std::make_shared<socketEntry>();
  entry->socket = std::move(*socket);
  entry->transport = std::make_unique<::quic::Transport>();
  entry->transport->Conn = entry->socket;
  return entry;
}

base::Result<std::shared_ptr<quicreuse::QUICListener>> socketManager::ListenQUICAndAssociate(
    const void* association, const multiaddr::Multiaddr& addr,
    const ::quic::handshake::TLSConfig& tls, quicreuse::AllowWindowIncreaseFunc allow) {
  auto udp = quicreuse::FromQuicMultiaddr(addr);
  if (!udp) return std::unexpected(std::move(udp).error());
  auto entry = open(udp->first);
  if (!entry) return std::unexpected(std::move(entry).error());
  (*entry)->association = association;
  ::quic::Config config = config_.Clone();
  // Set on a clone because config_ is the shared base of all calls and the callback belongs to
  // this one.
  config.AllowConnectionWindowIncrease = std::move(allow);
  auto ln = (*entry)->transport->Listen(&tls, &config);
  // The entry is in no list yet, so nothing else would close its socket.
  if (!ln) {
    (*entry)->Close();
    return std::unexpected(std::move(ln).error());
  }
  {
    std::lock_guard lock(mu_);
    // Close may have run while the socket was being opened without the lock. Adding the entry then
    // would leave a socket that no later step of that Close sees.
    if (!closed_) {
      listening_.push_back(*entry);
      return std::make_shared<socketListener>(weak_from_this(), *entry, std::move(*ln));
    }
  }
  (*entry)->Close();
  return std::unexpected(::quic::newErrTransportClosed());
}

void socketManager::closeListening(const std::shared_ptr<socketEntry>& entry) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(listening_.begin(), listening_.end(), entry);
    // Whoever removes the entry closes it. After a manager Close, or on a second listener Close,
    // it is not found and nothing is closed twice.
    if (it == listening_.end()) return;
    listening_.erase(it);
  }
  entry->Close();
}

base::Result<std::shared_ptr<socketManager::socketEntry>> socketManager::socketForDial(
    const void* association, const base::Endpoint& remote) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(::quic::newErrTransportClosed());
  std::shared_ptr<socketEntry> same_family;
  for (const auto& entry : listening_) {
    if (entry->socket->LocalAddr().Family() != remote.Family()) continue;
    if (association != nullptr && entry->association == association) return entry;
    // Remember the first match but keep looking, as a later entry may hold the association. With
    // IPv4 listeners A for X and B for Y, a dial for Y gets B and a dial for Z gets A.
    if (same_family == nullptr) same_family = entry;
  }
  if (same_family != nullptr) return same_family;
  for (const auto& entry : dialling_) {
    if (entry->socket->LocalAddr().Family() == remote.Family()) return entry;
  }
  // Opened with the lock held, so two first dials of one family cannot each open a socket.
  auto entry = open(AnyAddr(remote.Family()));
  if (!entry) return std::unexpected(std::move(entry).error());
  dialling_.push_back(*entry);
  return *entry;
}

base::Result<std::shared_ptr<::quic::Connection>> socketManager::DialQUIC(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr,
    const ::quic::handshake::TLSConfig& tls, quicreuse::AllowWindowIncreaseFunc allow) {
  auto udp = quicreuse::FromQuicMultiaddr(raddr);
  if (!udp) return std::unexpected(std::move(udp).error());
  // The context stores a pointer, so Value gives a pointer to it, null when the key is absent.
  const void* const* association = ctx.Value(quicreuse::associationKey);
  auto entry = socketForDial(association != nullptr ? *association : nullptr, udp->first);
  if (!entry) return std::unexpected(std::move(entry).error());
  ::quic::Config config = config_.Clone();
  config.AllowConnectionWindowIncrease = std::move(allow);
  // FromQuicMultiaddr accepts quic-v1 addresses only, so the dial offers just that version.
  config.Versions = {::quic::protocol::kVersion1};
  return (*entry)->transport->Dial(ctx, udp->first, &tls, &config);
}

base::Result<void> socketManager::Close() {
  std::vector<std::shared_ptr<socketEntry>> entries;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step that empties the lists, so no listen or dial can add an entry
    // afterwards.
    closed_ = true;
    entries = std::move(listening_);
    entries.insert(entries.end(), dialling_.begin(), dialling_.end());
    dialling_.clear();
  }
  for (const auto& entry : entries) {
    entry->Close();
  }
  return {};
}

}  // namespace p2p::quic
