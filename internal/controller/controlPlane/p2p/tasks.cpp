#include "internal/controller/controlPlane/p2p/tasks.h"

#include "base/select.h"

namespace zerla::controlPlane::p2p {
namespace {

// The connectivity rounds are not built yet: each task holds its place in the start until the
// start ends.
void UntilCancelled(const base::Context& ctx) { (void)base::Select(ctx).Wait(); }

}  // namespace

void ConnectToBootstrapNodes(const base::Context& ctx, std::shared_ptr<::p2p::host::Host>) {
  UntilCancelled(ctx);
}

void KadDHTDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host>,
                    const std::string&, const ::p2p::peer::ID&) {
  UntilCancelled(ctx);
}

void MDNSDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host>,
                  const ::p2p::peer::ID&) {
  UntilCancelled(ctx);
}

void RelayKeepAlive(const base::Context& ctx, std::shared_ptr<::p2p::host::Host>, LinkStatusMap&,
                    const ::p2p::peer::ID&) {
  UntilCancelled(ctx);
}

void UDPHolePunchViaRelay(const base::Context& ctx, std::shared_ptr<::p2p::host::Host>,
                          LinkStatusMap&, HolePunchStagesMap&, const std::string&,
                          const ::p2p::peer::ID&) {
  UntilCancelled(ctx);
}

}  // namespace zerla::controlPlane::p2p
