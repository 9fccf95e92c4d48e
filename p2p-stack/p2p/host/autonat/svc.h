#pragma once

// The answering side of AutoNAT: dials requesters back through a network of its own on the
// addresses they claim (moved onto the IP the request came from) and tells them the outcome.
// Requests are throttled per peer and overall, per reset period.
// Threading: Enable, Disable and Close are thread-safe and serialised; streams are served on the
// host's task for each, concurrently. Every request holds the shared state and the dialer it
// uses, so a Close during a dial-back frees nothing under it: that dial just fails.
// Blocking: Disable and Close wait for the reset task, which never blocks for long.

#include <map>
#include <memory>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/host/autonat/options.h"
#include "p2p-stack/p2p/host/autonat/pb/autonat.pb.h"

namespace p2p::autonat {

class autoNATService {
 public:
  // `c` has a host and a dialer.
  explicit autoNATService(std::shared_ptr<const config> c);
  ~autoNATService();
  autoNATService(const autoNATService&) = delete;
  autoNATService& operator=(const autoNATService&) = delete;

  // Registers the handler and starts the reset task; nothing when already enabled.
  void Enable();
  // Removes the handler, stops the reset task and waits for it; nothing when disabled. The
  // request counts stay as they are.
  void Disable();
  // Disable, then closes the dialer network (once) and returns its result.
  base::Result<void> Close();

  // The answer to a request from `p`, observed at `obsaddr`, claiming `mpi` (none: absent).
  [[nodiscard]] ::autonat::pb::Message_DialResponse handleDial(
      const peer::ID& p, const multiaddr::Multiaddr& obsaddr,
      const ::autonat::pb::Message_PeerInfo* mpi);

  struct State;

 private:
  const std::shared_ptr<State> state_;
  base::Mutex instanceLock;
  std::unique_ptr<base::Task> instance;
  bool closed_ = false;
};

}  // namespace p2p::autonat
