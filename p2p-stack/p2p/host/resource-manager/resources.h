#pragma once

// The counters of one scope and the rules that admit a charge against its limit. Not
// synchronised: its scope's lock guards it.

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/p2p/host/resource-manager/limit.h"

namespace p2p::resource_manager {

struct resources {
  std::shared_ptr<const Limit> limit;
  int64_t nconnsIn = 0;
  int64_t nconnsOut = 0;
  int64_t nstreamsIn = 0;
  int64_t nstreamsOut = 0;
  int64_t nfd = 0;
  int64_t memory = 0;

  // Priority p may fill (p + 1) / 256 of the limit; the largest limit is never checked.
  [[nodiscard]] base::Result<void> checkMemory(int64_t rsvp, uint8_t prio) const;
  [[nodiscard]] base::Result<void> reserveMemory(int64_t size, uint8_t prio);
  void releaseMemory(int64_t size);

  [[nodiscard]] base::Result<void> addStream(network::Direction dir);
  [[nodiscard]] base::Result<void> addStreams(int64_t incount, int64_t outcount);
  void removeStream(network::Direction dir);
  void removeStreams(int64_t incount, int64_t outcount);

  [[nodiscard]] base::Result<void> addConn(network::Direction dir, bool usefd);
  [[nodiscard]] base::Result<void> addConns(int64_t incount, int64_t outcount, int64_t fdcount);
  void removeConn(network::Direction dir, bool usefd);
  void removeConns(int64_t incount, int64_t outcount, int64_t fdcount);

  [[nodiscard]] network::ScopeStat stat() const;
};

}  // namespace p2p::resource_manager
