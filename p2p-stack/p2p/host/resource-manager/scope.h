#pragma once

// resourceScope: the accounting unit of the manager. It counts what is charged to it, refuses
// what would exceed its limit, and books every charge it accepts into each of its constraining
// scopes (`edges`) with their for-child operations, which check and book in that one scope
// alone. A span hangs below an owner and books through the owner's full operations instead.
// Every refusal leaves nothing charged anywhere.
// Threading: each scope's mutex serialises its operations. A scope holding its own lock takes
// the lock of one edge at a time, or its owner's, never the reverse; the for-child operations
// take only their own lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/p2p/host/resource-manager/limit.h"
#include "p2p-stack/p2p/host/resource-manager/metrics_reporter.h"
#include "p2p-stack/p2p/host/resource-manager/resources.h"
#include "p2p-stack/p2p/host/resource-manager/trace_events.h"

namespace p2p::resource_manager {

class resourceScope : public virtual network::ResourceScopeSpan,
                      public std::enable_shared_from_this<resourceScope> {
 public:
  using Edges = std::vector<std::shared_ptr<resourceScope>>;

  // Takes one reference on each edge; reports the new scope to the trace.
  resourceScope(std::shared_ptr<const resource_manager::Limit> limit, Edges edges, std::string name,
                std::shared_ptr<TraceEvents> trace, metrics metrics);
  // A span of `owner`, numbered `id`: the owner's limit on counters of its own.
  resourceScope(std::shared_ptr<resourceScope> owner, int64_t id);

  // The scope's name ("conn-7", "protocol:/ipfs/ping/1.0.0.peer:12D3…").
  [[nodiscard]] const std::string& ScopeName() const { return name_; }

  base::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override;
  void Done() override;
  base::Result<void> ReserveMemory(int64_t size, uint8_t prio) override;
  void ReleaseMemory(int64_t size) override;
  network::ScopeStat Stat() const override;

  // Refusals give this scope's counters at that moment through `stat`.
  [[nodiscard]] base::Result<void> ReserveMemoryForChild(int64_t size, uint8_t prio,
                                                         network::ScopeStat& stat);
  void ReleaseMemoryForChild(int64_t size);

  [[nodiscard]] base::Result<void> AddStream(network::Direction dir);
  [[nodiscard]] base::Result<void> AddStreamForChild(network::Direction dir,
                                                     network::ScopeStat& stat);
  void RemoveStream(network::Direction dir);
  void RemoveStreamForChild(network::Direction dir);

  [[nodiscard]] base::Result<void> AddConn(network::Direction dir, bool usefd);
  [[nodiscard]] base::Result<void> AddConnForChild(network::Direction dir, bool usefd,
                                                   network::ScopeStat& stat);
  void RemoveConn(network::Direction dir, bool usefd);
  void RemoveConnForChild(network::Direction dir, bool usefd);

  // A child's whole totals, all or nothing, in this scope alone.
  [[nodiscard]] base::Result<void> ReserveForChild(const network::ScopeStat& st);
  void ReleaseForChild(const network::ScopeStat& st);
  // A span's totals, released here and along the edges or owner.
  void ReleaseResources(const network::ScopeStat& st);

  void IncRef();
  void DecRef();
  // Done, or no references and no streams, connections or descriptors (memory is ignored).
  [[nodiscard]] bool IsUnused() const;

  [[nodiscard]] std::shared_ptr<const resource_manager::Limit> Limit() const;
  virtual void SetLimit(std::shared_ptr<const resource_manager::Limit> limit);

 protected:
  // Ends the scope: its totals go back along the edges or to the owner, references are
  // dropped, counters zeroed. Caller holds mu_.
  void doneUnlocked();
  [[nodiscard]] base::Error Wrap(const base::Error& err) const;
  [[nodiscard]] base::Error Closed() const;

  mutable base::Mutex mu_;
  bool done_ = false;
  resources rc_;
  Edges edges_;
  const metrics metrics_;
  const std::shared_ptr<TraceEvents> trace_;

 private:
  void releaseLocal(const network::ScopeStat& st);
  // Books a charge this scope accepted into its owner (`owner_op`) or into each edge in order
  // (`edge_op`); at an edge's refusal logs it (`log_refusal`, with the edge's name and counters),
  // undoes the edges already charged (`undo`) and gives the refusal.
  template <typename OwnerOp, typename EdgeOp, typename Undo, typename LogRefusal>
  std::optional<base::Error> bookAlong(OwnerOp owner_op, EdgeOp edge_op, Undo undo,
                                       LogRefusal log_refusal);

  int64_t refCnt_ = 0;
  int64_t spanID_ = 0;
  std::shared_ptr<resourceScope> owner_;
  const std::string name_;
};

}  // namespace p2p::resource_manager
