#pragma once

// The store exchange of a plane that has no node: every operation fails at once with its own
// "node is nil, …" text and touches nothing. It answers for a process that has no plane yet.

#include "internal/dataPlane/agentToAgent/store_exchange.h"
#include "internal/dataPlane/forwarding/data_plane.h"

namespace zerla::features {

class NodelessExchange {
 public:
  NodelessExchange();
  NodelessExchange(const NodelessExchange&) = delete;
  NodelessExchange& operator=(const NodelessExchange&) = delete;

  [[nodiscard]] agentToAgent::StoreExchange& operator*() { return exchange_; }
  [[nodiscard]] agentToAgent::StoreExchange* operator->() { return &exchange_; }

 private:
  forwarding::DataPlane plane_;
  agentToAgent::StoreExchange exchange_;
};

}  // namespace zerla::features
