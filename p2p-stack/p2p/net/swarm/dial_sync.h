#pragma once

// dialSync: turns any number of concurrent requests for a connection to one peer into one dial
// worker for that peer. The first caller starts the worker; every caller hands it a request and
// waits for its own answer; the last caller to leave cancels the dial's context (with the cause
// "concurrent dial successful" when it got a connection, else with its own error) and closes the
// request channel, which ends the worker.
// Threading: Dial may be called from any thread. One mutex guards the table and every reference
// count; the worker is started, and its channel closed, under that mutex, so that no caller ever
// sends on a closed channel.
// Ownership: the destructor joins every worker task; by then no caller may be inside Dial.

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::swarm {

class Conn;

struct dialResponse {
  std::shared_ptr<Conn> conn;
  std::optional<base::Error> err;
};

struct dialRequest {
  // The context the dials of this request run under.
  base::Context ctx;
  // Capacity 1, so that the worker never blocks on a reply.
  std::shared_ptr<base::Chan<dialResponse>> resch;
};

using DialRequestChan = base::Chan<dialRequest>;
// Runs one peer's worker until the request channel is closed.
using dialWorkerFunc =
    std::function<void(const peer::ID& peer, std::shared_ptr<DialRequestChan> reqch)>;

class dialSync {
 public:
  explicit dialSync(dialWorkerFunc worker) : dialWorker_(std::move(worker)) {}
  ~dialSync();
  dialSync(const dialSync&) = delete;
  dialSync& operator=(const dialSync&) = delete;

  // The connection the peer's worker found for this caller, or the dial's error; the caller's
  // context error once that context ends first.
  base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const peer::ID& peer);

 private:
  struct activeDial {
    explicit activeDial(std::pair<base::Context, base::CancelFunc> c)
        : ctx(std::move(c.first)),
          cancelCause(std::move(c.second)),
          reqch(std::make_shared<DialRequestChan>(0)) {}

    int refCnt = 0;
    // Derived from the background, never from a caller, so one caller leaving stops nothing.
    base::Context ctx;
    base::CancelFunc cancelCause;
    std::shared_ptr<DialRequestChan> reqch;

    base::Result<std::shared_ptr<Conn>> dial(const base::Context& ctx) const;
  };

  std::shared_ptr<activeDial> getActiveDial(const peer::ID& peer);

  const dialWorkerFunc dialWorker_;
  base::Mutex mutex_;
  std::unordered_map<peer::ID, std::shared_ptr<activeDial>> dials_;
  // Worker tasks; finished ones are reaped whenever a new one starts.
  std::list<std::unique_ptr<base::Task>> workers_;
};

}  // namespace p2p::swarm
