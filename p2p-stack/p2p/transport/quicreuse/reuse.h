#pragma once

// The UDP sockets of one address family, shared by listens and dials: a dial leaves from a
// listening socket so that the peer sees the listening port, and a listen on port 0 takes over a
// socket opened for dialling. Each socket is reference-counted; a collector closes the ones
// nobody has held for a while.
// Threading: thread-safe. Lock order: the pool, then a socket.
// Ownership: the pool owns its sockets (a lent one only until it lets go) and closes them all on
// Close.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/event.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/p2p/transport/quicreuse/source_ip_selector.h"
#include "quic/transport.h"

namespace p2p::quicreuse {

using namespace std::chrono_literals;

inline constexpr base::Duration kGarbageCollectInterval = 30s;
inline constexpr base::Duration kMaxUnusedDuration = 10s;

// Opens a UDP socket of `network` ("udp4" or "udp6") bound to `local`.
using ListenUDPFunc = std::function<base::Result<std::shared_ptr<::quic::PacketConn>>(
    std::string_view network, const base::Endpoint& local)>;
using SourceIPSelectorFunc = std::function<base::Result<std::unique_ptr<SourceIPSelector>>()>;

// An ordinary UDP socket prepared by the QUIC layer.
[[nodiscard]] base::Result<std::shared_ptr<::quic::PacketConn>> defaultListenUDP(
    std::string_view network, const base::Endpoint& local);

// "invalid network: must be either udp4 or udp6" unless `network` names `addr`'s family.
[[nodiscard]] base::Result<void> checkNetwork(std::string_view network, const base::Endpoint& addr);

// One shared socket and the QUIC endpoint on it.
class refcountedTransport {
 public:
  // `borrow_done` is given for a lent socket: closing then only fires it.
  refcountedTransport(std::shared_ptr<::quic::Transport> transport,
                      std::shared_ptr<::quic::PacketConn> conn, base::Clock& clock,
                      std::shared_ptr<base::Event> borrow_done = nullptr);

  void IncreaseCount();
  // At zero the unused time starts.
  void DecreaseCount();
  [[nodiscard]] bool ShouldGarbageCollect(base::Time now) const;
  [[nodiscard]] int RefCount() const;
  // A null association records nothing and is held by every socket.
  void associate(const void* association);
  [[nodiscard]] bool hasAssociation(const void* association) const;
  // Once; later calls do nothing.
  base::Result<void> Close();

  [[nodiscard]] base::Endpoint LocalAddr() const { return conn_->LocalAddr(); }
  [[nodiscard]] ::quic::Transport& Transport() const { return *transport_; }

 private:
  const std::shared_ptr<::quic::Transport> transport_;
  const std::shared_ptr<::quic::PacketConn> conn_;
  base::Clock& clock_;
  const std::shared_ptr<base::Event> borrowDoneSignal_;
  mutable base::Mutex mutex_;
  int refCount_ = 0;
  std::optional<base::Time> unusedSince_;
  std::set<const void*> assocations_;
  bool closed_ = false;
};

class reuse {
 public:
  // Starts the collector.
  reuse(::quic::StatelessResetKey srk, ::quic::handshake::TokenProtectorKey token_key,
        ListenUDPFunc listen_udp, SourceIPSelectorFunc source_ip_selector_fn, base::Clock& clock);
  ~reuse();
  reuse(const reuse&) = delete;
  reuse& operator=(const reuse&) = delete;

  // A socket for a listen with one reference taken.
  [[nodiscard]] base::Result<std::shared_ptr<refcountedTransport>> TransportForListen(
      std::string_view network, const base::Endpoint& local);
  // A socket for a dial towards `remote` with one reference taken; the pool prefers a socket
  // bound to the route's source address, then a listening one with `association`, then any
  // listening one, then a dialling one, else opens one for dialling.
  [[nodiscard]] base::Result<std::shared_ptr<refcountedTransport>> transportWithAssociationForDial(
      const void* association, std::string_view network, const base::Endpoint& remote);
  // Registers a lent socket as the dialling socket of its port, without a reference.
  [[nodiscard]] base::Result<void> AddTransport(std::shared_ptr<refcountedTransport> transport,
                                                const base::Endpoint& local);
  // None when `transport` is still the pool's socket for its address.
  [[nodiscard]] base::Result<void> AssertTransportExists(
      const std::shared_ptr<refcountedTransport>& transport);
  // Stops the collector and closes every socket, whatever its count. Idempotent.
  void Close();

  // Collector rounds done so far, for tests that move a manual clock.
  [[nodiscard]] uint64_t Sweeps() const { return sweeps_.load(); }

 private:
  using portTable = std::map<uint16_t, std::shared_ptr<refcountedTransport>>;
  void runCollector(const base::Context& ctx);
  void collectGarbage(base::Time now);
  [[nodiscard]] base::Result<std::shared_ptr<refcountedTransport>> open(std::string_view network,
                                                                        const base::Endpoint& local,
                                                                        bool with_token_key);
  void resnapshotLocked();

  const ::quic::StatelessResetKey statelessResetKey_;
  const ::quic::handshake::TokenProtectorKey tokenGeneratorKey_;
  const ListenUDPFunc listenUDP_;
  const SourceIPSelectorFunc sourceIPSelectorFn_;
  base::Clock& clock_;
  base::Mutex mutex_;
  std::shared_ptr<SourceIPSelector> routes_;
  std::map<std::string, portTable> unicast_;
  portTable globalListeners_;
  portTable globalDialers_;
  bool closed_ = false;
  std::atomic<uint64_t> sweeps_{0};
  std::unique_ptr<base::Task> collector_;
};

}  // namespace p2p::quicreuse
