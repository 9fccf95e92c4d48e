#pragma once

// The detector of a node whose reachability is forced: it never probes and never changes.

#include <memory>

#include "p2p-stack/p2p/host/autonat/autonat.h"
#include "p2p-stack/p2p/host/autonat/svc.h"

namespace p2p::autonat {

class StaticAutoNAT final : public AutoNAT {
 public:
  // `service` may be none.
  StaticAutoNAT(network::Reachability reachability, std::unique_ptr<autoNATService> service)
      : reachability_(reachability), service_(std::move(service)) {}

  // Closes the service when there is one.
  base::Result<void> Close() override;
  network::Reachability Status() const override { return reachability_; }

 private:
  const network::Reachability reachability_;
  const std::unique_ptr<autoNATService> service_;
};

}  // namespace p2p::autonat
