#pragma once

// The observed-address manager: turns the addresses under which peers see this node (the
// observedAddr of their identify messages) into the node's confirmed external addresses.
// Observations are kept in thin-waist form (IP and port); what follows that prefix comes from the
// node's own local address, so one confirmed IP and port serves every transport on that socket.
// An observed IP and port is confirmed once 4 distinct observers (an IPv4 host, or an IPv6 /56)
// report it over open connections that used a listening socket of the node: neither one peer nor
// one network can choose the address the node advertises.
// Threading: every member is thread-safe. Record never blocks; one worker task applies the queued
// observations one at a time. The four functions are called without the table lock held, so
// they may take locks of their own, the host's included.
// Ownership: the four functions, and what they reach, outlive the manager.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::identify {

// Distinct observers that confirm an observed address.
inline constexpr size_t kActivationThresh = 4;
// Confirmed external addresses per local thin-waist address.
inline constexpr size_t kMaxExternalThinWaistAddrsPerLocalAddr = 3;
// Observations waiting for the worker; a burst beyond them is dropped.
inline constexpr size_t kObservationQueueSize = 16;
// Joined external addresses kept per observed address.
inline constexpr size_t kMaxCachedMultiaddrs = 5;

// An address split after its IP and port.
struct thinWaist {
  multiaddr::Multiaddr Addr;  // the whole address
  multiaddr::Multiaddr TW;    // ip4 or ip6, then tcp or udp
  multiaddr::Multiaddr Rest;  // what follows; empty when nothing does
};

// Fails with "not a thinwaist address: <addr>" unless the address starts with ip4 or ip6
// followed by tcp or udp.
[[nodiscard]] base::Result<thinWaist> thinWaistForm(const multiaddr::Multiaddr& a);

// Who observed through a connection from `remote`: an IPv4 address (an IPv4-mapped IPv6 one
// too) as its dotted text, any other IPv6 address masked to its /56. Leading IPv6 zones are
// skipped; an address that starts with no IP fails.
[[nodiscard]] base::Result<std::string> getObserver(const multiaddr::Multiaddr& remote);

// What identify's NAT device-type emitter reads of the manager.
class natTypeSource {
 public:
  virtual ~natTypeSource() = default;
  // The NAT's port mapping as the observations show it: TCP's, then UDP's.
  [[nodiscard]] virtual std::pair<network::NATDeviceType, network::NATDeviceType> getNATType()
      const = 0;
  // Raised whenever the observations changed; raises before a wait count once.
  [[nodiscard]] virtual base::Signal& addrRecordedNotif() = 0;
};

class ObservedAddrManager final : public natTypeSource {
 public:
  using AddrsFunc = std::function<std::vector<multiaddr::Multiaddr>()>;
  using InterfaceAddrsFunc = std::function<base::Result<std::vector<multiaddr::Multiaddr>>()>;
  using NormalizeFunc = std::function<multiaddr::Multiaddr(const multiaddr::Multiaddr&)>;

  ~ObservedAddrManager() override;
  ObservedAddrManager(const ObservedAddrManager&) = delete;
  ObservedAddrManager& operator=(const ObservedAddrManager&) = delete;

  // Queues one observation made over `conn`; when the queue is full it is dropped (logged).
  void Record(const std::shared_ptr<network::Conn>& conn, const multiaddr::Multiaddr& observed);
  // Withdraws what `conn` observed, when it observed anything; for a closed connection.
  void removeConn(const std::shared_ptr<network::Conn>& conn);
  // Every confirmed external address, for each local address that carries observations and for
  // listen addresses on the same IP and port; in no particular order.
  [[nodiscard]] std::vector<multiaddr::Multiaddr> Addrs() const;
  // The confirmed external addresses of one local address, most observers first.
  [[nodiscard]] std::vector<multiaddr::Multiaddr> AddrsFor(const multiaddr::Multiaddr& local) const;
  [[nodiscard]] std::pair<network::NATDeviceType, network::NATDeviceType> getNATType()
      const override;
  [[nodiscard]] base::Signal& addrRecordedNotif() override { return addrRecordedNotif_; }
  // Ends the worker; the tables stay readable, and later observations are not applied.
  base::Result<void> Close();

  // The worker's step for one observation: checked, then counted. Tests call it to record
  // without the queue.
  void maybeRecordObservation(const std::shared_ptr<network::Conn>& conn,
                              const multiaddr::Multiaddr& observed);

 private:
  friend base::Result<std::unique_ptr<ObservedAddrManager>> NewObservedAddrManager(
      AddrsFunc listenAddrs, AddrsFunc hostAddrs, InterfaceAddrsFunc interfaceListenAddrs,
      NormalizeFunc normalize);

  // The observers of one observed address for one local address.
  class observerSet {
   public:
    explicit observerSet(multiaddr::Multiaddr observed)
        : ObservedTWAddr(std::move(observed)), text(ObservedTWAddr.String()) {}
    // ObservedTWAddr followed by `suffix`, built once per suffix.
    [[nodiscard]] multiaddr::Multiaddr cacheMultiaddr(const multiaddr::Multiaddr& suffix);

    const multiaddr::Multiaddr ObservedTWAddr;
    const std::string text;  // ObservedTWAddr's text form, which orders equal counts
    // Observer key to the open connections from that observer that report this address.
    std::unordered_map<std::string, int> ObservedBy;

   private:
    base::RWMutex mu_;  // guards the cache only: readers of the tables fill it concurrently
    std::unordered_map<std::string, multiaddr::Multiaddr> cachedMultiaddrs_;
  };
  struct thinWaistWithCount {
    thinWaist tw;
    int Count = 0;  // open connections on this local address whose observation counts
  };
  struct observation {
    std::shared_ptr<network::Conn> conn;
    multiaddr::Multiaddr observed;
  };
  using ObservedSets = std::unordered_map<std::string, std::unique_ptr<observerSet>>;
  // Local thin-waist key to the confirmed sets of that key.
  using TopSets = std::unordered_map<std::string, std::vector<observerSet*>>;

  ObservedAddrManager(AddrsFunc listenAddrs, AddrsFunc hostAddrs,
                      InterfaceAddrsFunc interfaceListenAddrs, NormalizeFunc normalize);

  void worker(const base::Context& ctx);
  // The local and the observed thin-waist forms, or nullopt when the observation must not count.
  [[nodiscard]] std::optional<std::pair<thinWaist, thinWaist>> shouldRecordObservation(
      const std::shared_ptr<network::Conn>& conn, const multiaddr::Multiaddr& observed) const;
  // Under mu_ for writing.
  void recordObservationUnlocked(const std::shared_ptr<network::Conn>& conn, const thinWaist& local,
                                 const thinWaist& observed);
  // One vote of `observer` less; empty sets and tables go. Under mu_ for writing.
  void removeExternalAddrsUnlocked(const std::string& observer, const std::string& local_tw,
                                   const std::string& observed_tw);
  // Under mu_.
  [[nodiscard]] std::vector<observerSet*> getTopExternalAddrs(const std::string& local_tw) const;
  [[nodiscard]] TopSets topSetsUnlocked() const;
  // A listen address by its byte form, split after its normalised form's thin waist.
  struct listenCandidate {
    std::string key;
    thinWaist tw;
  };
  // The interface and the plain listen addresses, once each; asked without mu_.
  [[nodiscard]] std::vector<listenCandidate> listenCandidates() const;
  // External addresses for listen addresses that share a confirmed local IP and port but
  // carry no observations of their own. Under mu_.
  void appendInferredAddrs(const TopSets& top, const std::vector<listenCandidate>& listens,
                           std::vector<multiaddr::Multiaddr>& addrs) const;
  [[nodiscard]] multiaddr::Multiaddr normalized(const multiaddr::Multiaddr& a) const;

  const AddrsFunc listenAddrs_;
  const InterfaceAddrsFunc interfaceListenAddrs_;
  const AddrsFunc hostAddrs_;
  const NormalizeFunc normalize_;  // may be empty: addresses stay as they are
  base::Chan<observation> wch_{kObservationQueueSize};
  base::Signal addrRecordedNotif_;
  std::unique_ptr<base::Task> worker_;

  mutable base::RWMutex mu_;
  // Byte form of a local thin-waist address, then of an observed one.
  std::unordered_map<std::string, ObservedSets> externalAddrs_;
  // The observed thin-waist address each connection votes for, one per connection.
  std::map<std::shared_ptr<network::Conn>, multiaddr::Multiaddr,
           std::owner_less<std::shared_ptr<network::Conn>>>
      connObservedTWAddrs_;
  // Byte form of a normalised local address (the whole of it) to its split and count.
  std::unordered_map<std::string, thinWaistWithCount> localAddrs_;
};

// A manager with empty tables and a running worker; fails only when the worker cannot start.
// `normalize` may be empty.
[[nodiscard]] base::Result<std::unique_ptr<ObservedAddrManager>> NewObservedAddrManager(
    ObservedAddrManager::AddrsFunc listenAddrs, ObservedAddrManager::AddrsFunc hostAddrs,
    ObservedAddrManager::InterfaceAddrsFunc interfaceListenAddrs,
    ObservedAddrManager::NormalizeFunc normalize);

}  // namespace p2p::identify
