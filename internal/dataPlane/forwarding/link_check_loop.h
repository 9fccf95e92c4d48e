#pragma once

// The link checker's loop and its watch on the node's connections, apart from what one check
// does, so that a plane with links of its own runs the same loop with its own texts.
// Threading: the loop runs on its caller's task; the watch runs on the network's notifying
// threads and only raises a one-slot signal, so it never waits for a check.

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/time.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::forwarding {

// What the loop logs, under `module` and the operation field `function`; its exit entry under
// `fn`. "{}" in Connected and Disconnected is the short peer ID. An empty text is not logged.
struct LinkCheckTexts {
  std::string Module;
  std::string Function;
  std::string Fn;
  std::string Started;
  std::string Connected;
  std::string Disconnected;
  std::string Periodic;
  std::string Manual;
  std::string Exiting;
};

// The data plane's texts.
[[nodiscard]] const LinkCheckTexts& DataPlaneCheckTexts();

struct LinkCheckLoop {
  base::Clock& clock;
  // Watched for connects and disconnects while the loop runs; none when null.
  std::shared_ptr<p2p::network::Network> network;
  // The owner's context: once it is done, notifications do nothing.
  const base::Context& owner;
  // Raised by the watch, taken by the loop: notifications during a check cost one more check.
  base::Signal& wanted;
  // Whether a peer's connections matter (it has a link record).
  std::function<bool(const std::string& peer_id)> watched;
  base::Duration period;
  const LinkCheckTexts& texts;
};

// Runs `check` at once, then every period and after every connect or disconnect of a watched
// peer, until ctx ends.
void RunLinkCheckLoop(const LinkCheckLoop& loop, const base::Context& ctx,
                      const std::function<void()>& check);

}  // namespace zerla::forwarding
