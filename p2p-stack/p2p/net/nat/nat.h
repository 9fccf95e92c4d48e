#pragma once

// Port mappings on the local Internet gateway for a node's listening ports. A background task
// keeps every mapping alive (asked for again every 20 s with a 60 s lease) and re-reads the
// gateway's external address every 15 s; closing deletes every mapping on the gateway.
// Threading: every member is thread-safe. AddMapping and RemoveMapping block on the gateway for
// at most 10 s. Lock order: the mapping table's lock, then the gateway's.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/locked_shared_ptr.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/p2p/net/nat/internal/nat/nat.h"

namespace p2p::nat {

inline constexpr base::Duration kMappingDuration = base::seconds(60);
// A third of the lease: a refresh that fails once still leaves time for the next.
inline constexpr base::Duration kMappingRefresh = base::seconds(20);
inline constexpr base::Duration kAddressRefresh = base::seconds(15);
// Both attempts of one mapping together, and all deletions on close.
inline constexpr base::Duration kMappingBudget = base::seconds(10);

struct entry {
  std::string protocol;
  uint16_t port = 0;
  friend auto operator<=>(const entry&, const entry&) = default;
};

class NAT {
 public:
  // Takes over `gateway` and starts the background task; its timers run on `clock`, which
  // outlives the NAT.
  NAT(std::shared_ptr<internal::nat::NAT> gateway, base::Clock& clock);
  // Closes when Close was not called.
  ~NAT();
  NAT(const NAT&) = delete;
  NAT& operator=(const NAT&) = delete;

  // Maps `port` for `protocol` ("tcp" or "udp"). A mapping the gateway refuses is kept with
  // port 0 and retried by the refresh: no error. Fails only for another protocol or once closed.
  [[nodiscard]] base::Result<void> AddMapping(const base::Context& ctx, std::string_view protocol,
                                              uint16_t port);
  // Forgets the mapping and deletes it on the gateway; "unknown mapping" when never added.
  [[nodiscard]] base::Result<void> RemoveMapping(const base::Context& ctx,
                                                 std::string_view protocol, uint16_t port);
  // The external address and port of a mapping; nullopt while the mapping or the gateway's
  // external address is not known.
  [[nodiscard]] std::optional<base::Endpoint> GetMapping(std::string_view protocol, uint16_t port);
  // Stops the refreshes and deletes every mapping on the gateway before it returns.
  base::Result<void> Close();

 private:
  // The external port, 0 on failure (logged).
  uint16_t establishMapping(const base::Context& ctx, const std::string& protocol, uint16_t port);
  void background(const base::Context& ctx);
  void refreshMappings(const base::Context& ctx);
  void storeExternalAddress();
  void deleteAll();

  base::Mutex natmu_;
  std::shared_ptr<internal::nat::NAT> nat_;
  // Replaced whole, never changed in place: GetMapping reads it without natmu_. Invalid after a
  // failed lookup.
  base::LockedSharedPtr<const base::Endpoint> extAddr_;
  base::Clock& clock_;
  base::RWMutex mappingmu_;
  bool closed_ = false;
  std::map<entry, uint16_t> mappings_;
  base::Once<void> close_once_;
  // The refresh task; its context ends with Close.
  std::unique_ptr<base::Task> task_;
};

// Finds the gateway within `ctx` and returns a NAT over it; the gateway search's error when none
// answers.
[[nodiscard]] base::Result<std::unique_ptr<NAT>> DiscoverNAT(const base::Context& ctx);

}  // namespace p2p::nat
