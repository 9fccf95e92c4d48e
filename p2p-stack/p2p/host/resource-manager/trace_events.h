#pragma once

// What the scopes tell the manager's trace: every change of a scope, with the scope's name and
// its counts as they stand after the change (for a refusal: as they stand). Whether an event
// is worth recording (a zero delta, say) is the trace's decision, not the caller's.
// Threading: called from every scope operation, under the scope's lock; must be thread-safe
// and must not call back into the scopes.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/p2p/host/resource-manager/limit.h"

namespace p2p::resource_manager {

class Limiter;

class TraceEvents {
 public:
  virtual ~TraceEvents() = default;
  // Called once by the manager under construction; a failure aborts the construction.
  [[nodiscard]] virtual base::Result<void> Start(const Limiter& limiter) = 0;
  virtual base::Result<void> Close() = 0;

  virtual void CreateScope(const std::string& scope, const Limit& limit) = 0;
  virtual void DestroyScope(const std::string& scope) = 0;
  virtual void ReserveMemory(const std::string& scope, uint8_t prio, int64_t size, int64_t mem) = 0;
  virtual void BlockReserveMemory(const std::string& scope, uint8_t prio, int64_t size,
                                  int64_t mem) = 0;
  virtual void ReleaseMemory(const std::string& scope, int64_t size, int64_t mem) = 0;
  virtual void AddStream(const std::string& scope, network::Direction dir, int64_t nstreamsIn,
                         int64_t nstreamsOut) = 0;
  virtual void BlockAddStream(const std::string& scope, network::Direction dir, int64_t nstreamsIn,
                              int64_t nstreamsOut) = 0;
  virtual void RemoveStream(const std::string& scope, network::Direction dir, int64_t nstreamsIn,
                            int64_t nstreamsOut) = 0;
  virtual void AddStreams(const std::string& scope, int64_t deltaIn, int64_t deltaOut,
                          int64_t nstreamsIn, int64_t nstreamsOut) = 0;
  virtual void BlockAddStreams(const std::string& scope, int64_t deltaIn, int64_t deltaOut,
                               int64_t nstreamsIn, int64_t nstreamsOut) = 0;
  virtual void RemoveStreams(const std::string& scope, int64_t deltaIn, int64_t deltaOut,
                             int64_t nstreamsIn, int64_t nstreamsOut) = 0;
  virtual void AddConn(const std::string& scope, network::Direction dir, bool usefd,
                       int64_t nconnsIn, int64_t nconnsOut, int64_t nfd) = 0;
  virtual void BlockAddConn(const std::string& scope, network::Direction dir, bool usefd,
                            int64_t nconnsIn, int64_t nconnsOut, int64_t nfd) = 0;
  virtual void RemoveConn(const std::string& scope, network::Direction dir, bool usefd,
                          int64_t nconnsIn, int64_t nconnsOut, int64_t nfd) = 0;
  virtual void AddConns(const std::string& scope, int64_t deltaIn, int64_t deltaOut,
                        int64_t deltafd, int64_t nconnsIn, int64_t nconnsOut, int64_t nfd) = 0;
  virtual void BlockAddConns(const std::string& scope, int64_t deltaIn, int64_t deltaOut,
                             int64_t deltafd, int64_t nconnsIn, int64_t nconnsOut, int64_t nfd) = 0;
  virtual void RemoveConns(const std::string& scope, int64_t deltaIn, int64_t deltaOut,
                           int64_t deltafd, int64_t nconnsIn, int64_t nconnsOut, int64_t nfd) = 0;
};

}  // namespace p2p::resource_manager
