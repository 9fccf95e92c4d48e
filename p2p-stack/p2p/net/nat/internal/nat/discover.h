#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/result.h"
#include "p2p-stack/p2p/net/nat/internal/nat/nat.h"

namespace p2p::internal::nat {

// The gateways and the errors one search met, each in order.
struct natsAndErrs {
  std::vector<std::shared_ptr<NAT>> nats;
  std::vector<base::Error> errs;
};

// Finds the Internet gateway: UPnP IGD and NAT-PMP searched at once under `ctx`, which sets the
// overall limit. ErrNoNATFound when neither found one.
[[nodiscard]] base::Result<std::shared_ptr<NAT>> DiscoverGateway(const base::Context& ctx);

// Both searches, their results appended in the order the branches finish; an ended context adds
// its error to what was collected so far.
[[nodiscard]] natsAndErrs discoverNATs(const base::Context& ctx);

// Of several gateways: the last one at `default_gateway` (its device address), else the last.
[[nodiscard]] std::shared_ptr<NAT> ChooseGateway(
    const std::vector<std::shared_ptr<NAT>>& nats,
    const std::optional<base::Endpoint>& default_gateway);

}  // namespace p2p::internal::nat
