/*
 * Books resource charges through linked scopes, so one charge is counted, and can be refused, at
 * several levels. A scope charges its own counters first, then passes the charge on: a span to its
 * owner, which repeats the process, and another scope to its edges, which count it without passing
 * it further. A refusal undoes what was booked on the way. Each scope has its own mutex and holds
 * it while calling its owner or edges, so locks are taken from child to parent. Once done, a scope
 * refuses charges and ignores releases.
 */
#include "p2p-stack/p2p/host/resource-manager/scope.h"

#include <mutex>

#include <fmt/format.h>

#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/host/resource-manager/errors.h"
#include "p2p-stack/p2p/host/resource-manager/log.h"

namespace p2p::resource_manager {
namespace {

using network::Direction;
using network::ScopeStat;

// Under the (p + 1) / 256 rule, 255 opens the whole limit to a charge moved in by ReserveForChild.
constexpr uint8_t kChildPriority = 255;

}  // namespace

// Edges are charged directly and don't forward to edges of their own, so the list must name each
// scope that is to count this one's usage.
resourceScope::resourceScope(std::shared_ptr<const resource_manager::Limit> limit, Edges edges,
                             std::string name, std::shared_ptr<TraceEvents> trace, metrics metrics)
    : edges_(std::move(edges)),
      metrics_(std::move(metrics)),
      trace_(std::move(trace)),
      name_(std::move(name)) {
  // Each reference taken here is dropped in doneUnlocked; until then the edge doesn't report
  // itself unused.
  for (const auto& e : edges_) e->IncRef();
  rc_.limit = std::move(limit);
  if (trace_) trace_->CreateScope(name_, *rc_.limit);
}

// Builds a span, which has an owner and no edges. It starts with its own counters but shares the
// owner's limit object as of now, so a later SetLimit on the owner doesn't reach it. Owner "a" and
// id 3 give the name "a.span-3". The owner's reference count was already raised by BeginSpan.
resourceScope::resourceScope(std::shared_ptr<resourceScope> owner, int64_t id)
    : metrics_(owner->metrics_),
      trace_(owner->trace_),
      owner_(owner),
      name_(fmt::format("{}.span-{}", owner->name_, id)) {
  // The caller holds the owner's lock, so its limit is read directly.
  rc_.limit = owner->rc_.limit;
  if (trace_) trace_->CreateScope(name_, *rc_.limit);
}

// Each level a refusal passes through adds its name in front, so one from owner "a" reaches the
// caller of its span as "a.span-3: a: ...".
base::Error resourceScope::Wrap(const base::Error& err) const {
  return base::Errorf("{}: {}", name_, err);
}

base::Error resourceScope::Closed() const { return Wrap(network::ErrResourceScopeClosed); }

// Passes on a charge this scope has already booked locally and returns the refusal, if there is
// one. On refusal the owner and edges are back as they were, but the local charge is still in
// place and the caller must take it off.
template <typename OwnerOp, typename EdgeOp, typename Undo, typename LogRefusal>
std::optional<base::Error> resourceScope::bookAlong(OwnerOp owner_op, EdgeOp edge_op, Undo undo,
                                                    LogRefusal log_refusal) {
  if (owner_) {
    // The owner runs its full public method, which locks it, charges it and goes on to its own
    // owner or edges, undoing its own part if refused.
    base::Result<void> ok = owner_op(*owner_);
    if (ok) return std::nullopt;
    // A closed owner refuses without a line of its own: this one is the only trace of it.
    log_refusal(owner_->name_, owner_->Stat(), ok.error());
    return ok.error();
  }
  for (size_t i = 0; i < edges_.size(); ++i) {
    ScopeStat stat;
    // `stat` is filled by the edge under its own lock when it refuses, so the log shows the
    // counters that caused the refusal.
    base::Result<void> ok = edge_op(*edges_[i], stat);
    if (ok) continue;
    log_refusal(edges_[i]->name_, stat, ok.error());
    // Only the edges before the refusing one hold the charge: if edge 2 refuses, 0 and 1 are
    // undone, while edge 2 booked nothing.
    for (size_t j = 0; j < i; ++j) undo(*edges_[j]);
    return ok.error();
  }
  return std::nullopt;
}

base::Result<void> resourceScope::ReserveMemory(int64_t size, uint8_t prio) {
  std::lock_guard lock(mu_);
  if (done_) return std::unexpected(Closed());
  // The local check comes first, so a charge refused here never touches the owner or the edges.
  if (auto ok = rc_.reserveMemory(size, prio); !ok) {
    logger().Debug("blocked memory reservation",
                   logValuesMemoryLimit(name_, "", rc_.stat(), ok.error()));
    if (trace_) trace_->BlockReserveMemory(name_, prio, size, rc_.memory);
    metrics_.BlockMemory(static_cast<int>(size));
    return std::unexpected(Wrap(ok.error()));
  }
  const std::optional<base::Error> refusal = bookAlong(
      [&](resourceScope& owner) { return owner.ReserveMemory(size, prio); },
      [&](resourceScope& e, ScopeStat& stat) { return e.ReserveMemoryForChild(size, prio, stat); },
      [&](resourceScope& e) { e.ReleaseMemoryForChild(size); },
      [&](const std::string& edge, const ScopeStat& stat, const base::Error& err) {
        logger().Debug("blocked memory reservation from constraining edge",
                       logValuesMemoryLimit(name_, edge, stat, err));
      });
  if (refusal) {
    // Takes off the local booking that bookAlong leaves behind. This scope's reserve event is
    // traced further down, after success, so no release event is needed here.
    rc_.releaseMemory(size);
    metrics_.BlockMemory(static_cast<int>(size));
    return std::unexpected(Wrap(*refusal));
  }
  if (trace_) trace_->ReserveMemory(name_, prio, size, rc_.memory);
  metrics_.AllowMemory(static_cast<int>(size));
  return {};
}

// Charges this scope alone on behalf of a child. Metrics and the log line are left to the child,
// which gets the counters through `stat` for that purpose.
base::Result<void> resourceScope::ReserveMemoryForChild(int64_t size, uint8_t prio,
                                                        ScopeStat& stat) {
  std::lock_guard lock(mu_);
  if (done_) {
    stat = rc_.stat();
    return std::unexpected(Closed());
  }
  if (auto ok = rc_.reserveMemory(size, prio); !ok) {
    if (trace_) trace_->BlockReserveMemory(name_, prio, size, rc_.memory);
    stat = rc_.stat();
    return std::unexpected(Wrap(ok.error()));
  }
  if (trace_) trace_->ReserveMemory(name_, prio, size, rc_.memory);
  return {};
}

void resourceScope::ReleaseMemory(int64_t size) {
  std::lock_guard lock(mu_);
  // Done has already handed the whole balance to the owner or edges, so passing on a late release
  // would subtract it twice.
  if (done_) return;
  rc_.releaseMemory(size);
  if (owner_) {
    // The full size goes up even if the local counter was clamped at zero, so callers must not
    // release more than they reserved.
    owner_->ReleaseMemory(size);
  } else {
    for (const auto& e : edges_) e->ReleaseMemoryForChild(size);
  }
  if (trace_) trace_->ReleaseMemory(name_, size, rc_.memory);
}

void resourceScope::ReleaseMemoryForChild(int64_t size) {
  std::lock_guard lock(mu_);
  if (done_) return;
  rc_.releaseMemory(size);
  if (trace_) trace_->ReleaseMemory(name_, size, rc_.memory);
}

base::Result<void> resourceScope::AddStream(Direction dir) {
  std::lock_guard lock(mu_);
  if (done_) return std::unexpected(Closed());
  // Follows the same steps as ReserveMemory: charge locally, pass on, take the local charge off if
  // refused, trace on success.
  if (auto ok = rc_.addStream(dir); !ok) {
    logger().Debug("blocked stream", logValuesStreamLimit(name_, "", dir, rc_.stat(), ok.error()));
    if (trace_) trace_->BlockAddStream(name_, dir, rc_.nstreamsIn, rc_.nstreamsOut);
    return std::unexpected(Wrap(ok.error()));
  }
  const std::optional<base::Error> refusal =
      bookAlong([&](resourceScope& owner) { return owner.AddStream(dir); },
                [&](resourceScope& e, ScopeStat& stat) { return e.AddStreamForChild(dir, stat); },
                [&](resourceScope& e) { e.RemoveStreamForChild(dir); },
                [&](const std::string& edge, const ScopeStat& stat, const base::Error& err) {
                  logger().Debug("blocked stream from constraining edge",
                                 logValuesStreamLimit(name_, edge, dir, stat, err));
                });
  if (refusal) {
    rc_.removeStream(dir);
    return std::unexpected(Wrap(*refusal));
  }
  if (trace_) trace_->AddStream(name_, dir, rc_.nstreamsIn, rc_.nstreamsOut);
  return {};
}

base::Result<void> resourceScope::AddStreamForChild(Direction dir, ScopeStat& stat) {
  std::lock_guard lock(mu_);
  if (done_) {
    stat = rc_.stat();
    return std::unexpected(Closed());
  }
  if (auto ok = rc_.addStream(dir); !ok) {
    if (trace_) trace_->BlockAddStream(name_, dir, rc_.nstreamsIn, rc_.nstreamsOut);
    stat = rc_.stat();
    return std::unexpected(Wrap(ok.error()));
  }
  if (trace_) trace_->AddStream(name_, dir, rc_.nstreamsIn, rc_.nstreamsOut);
  return {};
}

void resourceScope::RemoveStream(Direction dir) {
  std::lock_guard lock(mu_);
  if (done_) return;
  rc_.removeStream(dir);
  if (owner_) {
    owner_->RemoveStream(dir);
  } else {
    for (const auto& e : edges_) e->RemoveStreamForChild(dir);
  }
  if (trace_) trace_->RemoveStream(name_, dir, rc_.nstreamsIn, rc_.nstreamsOut);
}

void resourceScope::RemoveStreamForChild(Direction dir) {
  std::lock_guard lock(mu_);
  if (done_) return;
  rc_.removeStream(dir);
  if (trace_) trace_->RemoveStream(name_, dir, rc_.nstreamsIn, rc_.nstreamsOut);
}

// `usefd` must have the same value in the matching RemoveConn, or the descriptor count drifts from
// the connections in this scope and its parents.
base::Result<void> resourceScope::AddConn(Direction dir, bool usefd) {
  std::lock_guard lock(mu_);
  if (done_) return std::unexpected(Closed());
  if (auto ok = rc_.addConn(dir, usefd); !ok) {
    logger().Debug("blocked connection",
                   logValuesConnLimit(name_, "", dir, usefd, rc_.stat(), ok.error()));
    if (trace_) trace_->BlockAddConn(name_, dir, usefd, rc_.nconnsIn, rc_.nconnsOut, rc_.nfd);
    return std::unexpected(Wrap(ok.error()));
  }
  const std::optional<base::Error> refusal = bookAlong(
      [&](resourceScope& owner) { return owner.AddConn(dir, usefd); },
      [&](resourceScope& e, ScopeStat& stat) { return e.AddConnForChild(dir, usefd, stat); },
      [&](resourceScope& e) { e.RemoveConnForChild(dir, usefd); },
      [&](const std::string& edge, const ScopeStat& stat, const base::Error& err) {
        logger().Debug("blocked connection from constraining edge",
                       logValuesConnLimit(name_, edge, dir, usefd, stat, err));
      });
  if (refusal) {
    // Gives back the connection and its descriptor together, as addConn took them.
    rc_.removeConn(dir, usefd);
    return std::unexpected(Wrap(*refusal));
  }
  if (trace_) trace_->AddConn(name_, dir, usefd, rc_.nconnsIn, rc_.nconnsOut, rc_.nfd);
  return {};
}

base::Result<void> resourceScope::AddConnForChild(Direction dir, bool usefd, ScopeStat& stat) {
  std::lock_guard lock(mu_);
  if (done_) {
    stat = rc_.stat();
    return std::unexpected(Closed());
  }
  if (auto ok = rc_.addConn(dir, usefd); !ok) {
    if (trace_) trace_->BlockAddConn(name_, dir, usefd, rc_.nconnsIn, rc_.nconnsOut, rc_.nfd);
    stat = rc_.stat();
    return std::unexpected(Wrap(ok.error()));
  }
  if (trace_) trace_->AddConn(name_, dir, usefd, rc_.nconnsIn, rc_.nconnsOut, rc_.nfd);
  return {};
}

void resourceScope::RemoveConn(Direction dir, bool usefd) {
  std::lock_guard lock(mu_);
  if (done_) return;
  rc_.removeConn(dir, usefd);
  if (owner_) {
    owner_->RemoveConn(dir, usefd);
  } else {
    for (const auto& e : edges_) e->RemoveConnForChild(dir, usefd);
  }
  if (trace_) trace_->RemoveConn(name_, dir, usefd, rc_.nconnsIn, rc_.nconnsOut, rc_.nfd);
}

void resourceScope::RemoveConnForChild(Direction dir, bool usefd) {
  std::lock_guard lock(mu_);
  if (done_) return;
  rc_.removeConn(dir, usefd);
  if (trace_) trace_->RemoveConn(name_, dir, usefd, rc_.nconnsIn, rc_.nconnsOut, rc_.nfd);
}

// Charges a whole set of usage to this scope, all or nothing: memory, then streams, then
// connections with descriptors. Each later refusal gives back what the earlier steps took.
base::Result<void> resourceScope::ReserveForChild(const ScopeStat& st) {
  std::lock_guard lock(mu_);
  if (done_) return std::unexpected(Closed());
  if (auto ok = rc_.reserveMemory(st.Memory, kChildPriority); !ok) {
    if (trace_) trace_->BlockReserveMemory(name_, kChildPriority, st.Memory, rc_.memory);
    return std::unexpected(Wrap(ok.error()));
  }
  if (auto ok = rc_.addStreams(st.NumStreamsInbound, st.NumStreamsOutbound); !ok) {
    if (trace_) {
      trace_->BlockAddStreams(name_, st.NumStreamsInbound, st.NumStreamsOutbound, rc_.nstreamsIn,
                              rc_.nstreamsOut);
    }
    rc_.releaseMemory(st.Memory);
    return std::unexpected(Wrap(ok.error()));
  }
  if (auto ok = rc_.addConns(st.NumConnsInbound, st.NumConnsOutbound, st.NumFD); !ok) {
    if (trace_) {
      trace_->BlockAddConns(name_, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc_.nconnsIn,
                            rc_.nconnsOut, rc_.nfd);
    }
    rc_.releaseMemory(st.Memory);
    rc_.removeStreams(st.NumStreamsInbound, st.NumStreamsOutbound);
    return std::unexpected(Wrap(ok.error()));
  }
  // Traced after all three steps have passed, so a set that was rolled back leaves a block event
  // but no reserve or add events.
  if (trace_) {
    trace_->ReserveMemory(name_, kChildPriority, st.Memory, rc_.memory);
    trace_->AddStreams(name_, st.NumStreamsInbound, st.NumStreamsOutbound, rc_.nstreamsIn,
                       rc_.nstreamsOut);
    trace_->AddConns(name_, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc_.nconnsIn,
                     rc_.nconnsOut, rc_.nfd);
  }
  return {};
}

// The caller must hold mu_. Counters change before tracing, so the events carry what remains.
void resourceScope::releaseLocal(const ScopeStat& st) {
  rc_.releaseMemory(st.Memory);
  rc_.removeStreams(st.NumStreamsInbound, st.NumStreamsOutbound);
  rc_.removeConns(st.NumConnsInbound, st.NumConnsOutbound, st.NumFD);
  if (trace_) {
    trace_->ReleaseMemory(name_, st.Memory, rc_.memory);
    trace_->RemoveStreams(name_, st.NumStreamsInbound, st.NumStreamsOutbound, rc_.nstreamsIn,
                          rc_.nstreamsOut);
    trace_->RemoveConns(name_, st.NumConnsInbound, st.NumConnsOutbound, st.NumFD, rc_.nconnsIn,
                        rc_.nconnsOut, rc_.nfd);
  }
}

// The edge side of a bulk release: it stops at this scope, while ReleaseResources also passes the
// set on to the owner or edges.
void resourceScope::ReleaseForChild(const ScopeStat& st) {
  std::lock_guard lock(mu_);
  if (done_) return;
  releaseLocal(st);
}

void resourceScope::ReleaseResources(const ScopeStat& st) {
  std::lock_guard lock(mu_);
  if (done_) return;
  releaseLocal(st);
  if (owner_) {
    owner_->ReleaseResources(st);
  } else {
    for (const auto& e : edges_) e->ReleaseForChild(st);
  }
}

base::Result<std::shared_ptr<network::ResourceScopeSpan>> resourceScope::BeginSpan() {
  std::lock_guard lock(mu_);
  if (done_) return std::unexpected(Closed());
  // Keeps this scope from counting as unused while the span is open; the span's Done drops the
  // reference.
  ++refCnt_;
  ++spanID_;
  // The id only grows, so spans of one scope get distinct names. shared_from_this requires the
  // scope itself to be held by a shared_ptr.
  return std::make_shared<resourceScope>(shared_from_this(), spanID_);
}

void resourceScope::Done() {
  std::lock_guard lock(mu_);
  doneUnlocked();
}

// The caller must hold mu_. A repeated call returns at once, so the balance and the references are
// given back a single time.
void resourceScope::doneUnlocked() {
  if (done_) return;
  const ScopeStat st = rc_.stat();
  if (owner_) {
    // Usage goes back before the reference is dropped: IsUnused doesn't look at memory, so in the
    // other order the owner could seem unused while still charged for it. If the owner finished
    // first, its balance already included this span's share and it ignores the release.
    owner_->ReleaseResources(st);
    owner_->DecRef();
    owner_.reset();
  } else {
    for (const auto& e : edges_) {
      e->ReleaseForChild(st);
      e->DecRef();
    }
    edges_.clear();
  }
  // The snapshot has been handed on, so the counters are cleared and Stat reports zeros from now
  // on.
  rc_.nconnsIn = rc_.nconnsOut = rc_.nstreamsIn = rc_.nstreamsOut = rc_.nfd = 0;
  rc_.memory = 0;
  done_ = true;
  if (trace_) trace_->DestroyScope(name_);
}

ScopeStat resourceScope::Stat() const {
  std::lock_guard lock(mu_);
  return rc_.stat();
}

void resourceScope::IncRef() {
  std::lock_guard lock(mu_);
  ++refCnt_;
}

void resourceScope::DecRef() {
  std::lock_guard lock(mu_);
  --refCnt_;
}

bool resourceScope::IsUnused() const {
  std::lock_guard lock(mu_);
  if (done_) return true;
  if (refCnt_ > 0) return false;
  // Memory isn't part of the test: a scope with no references that holds nothing but reserved
  // memory counts as unused.
  return rc_.nstreamsIn == 0 && rc_.nstreamsOut == 0 && rc_.nconnsIn == 0 && rc_.nconnsOut == 0 &&
         rc_.nfd == 0;
}

std::shared_ptr<const resource_manager::Limit> resourceScope::Limit() const {
  std::lock_guard lock(mu_);
  return rc_.limit;
}

void resourceScope::SetLimit(std::shared_ptr<const resource_manager::Limit> limit) {
  std::lock_guard lock(mu_);
  // Existing charges stay. If they exceed a lowered limit, new ones are refused until enough has
  // been released. Spans already open keep the earlier limit.
  rc_.limit = std::move(limit);
}

}  // namespace p2p::resource_manager
