/*
 * Admits dial jobs through two gates, first a token per peer and then, for addresses that need
 * one, a file-descriptor token, and runs each admitted job in its own task. A job waiting for a
 * descriptor already holds its peer token, so activePerPeer_ counts running dials and those
 * waiting in waitingOnFd_. When a task ends, finishedDial returns its tokens, and that is what
 * starts waiting jobs; a token not returned would stall its queue. The counters and queues change
 * only under lk_, while the dial and the delivery of its outcome run without it.
 */
#include "p2p-stack/p2p/net/swarm/dial_limiter.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::swarm {
namespace {

namespace ma = p2p::multiaddr;

const p2p::log::Logger& Log() {
  static const p2p::log::Logger& log = *new p2p::log::Logger("swarm2");
  return log;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed first: "+64"
  // gives 64.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The whole text has to be consumed, so "160x" is refused, and a number beyond 32 bits fails
  // through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int fdLimitFromEnv(std::optional<std::string_view> value) {
  if (!value || value->empty()) return kConcurrentFdDials;
  const std::optional<int32_t> parsed = ParseInt32(*value);
  if (!parsed) return kConcurrentFdDials;
  if (*parsed <= 0) {
    Log().Warnf("ignoring {}={}: the limit must be positive; using {}", kFdLimitEnv, *value,
                kConcurrentFdDials);
    return kConcurrentFdDials;
  }
  return *parsed;
}

bool isFdConsumingAddr(const ma::Multiaddr& addr) {
  std::vector<ma::Component> before_relay;
  for (const ma::Component& c : addr.Components()) {
    if (c.Code() == ma::kP2PCircuit) break;
    before_relay.push_back(c);
  }
  if (before_relay.empty()) return true;
  const ma::Multiaddr first(std::move(before_relay));
  return first.HasProtocol(ma::kTcp) || first.HasProtocol(ma::kUnix);
}

bool shouldConsumeFd(const ma::Multiaddr& addr) {
  // A relayed connection rides on the relay's connection, which holds the descriptor.
  if (addr.HasProtocol(ma::kP2PCircuit)) return false;
  return isFdConsumingAddr(addr);
}

std::unique_ptr<dialLimiter> newDialLimiter(dialfunc dial, base::Clock& clock) {
  const char* env = std::getenv(std::string(kFdLimitEnv).c_str());
  const int fd_limit =
      fdLimitFromEnv(env == nullptr ? std::nullopt : std::optional<std::string_view>(env));
  return std::make_unique<dialLimiter>(std::move(dial), fd_limit, kDefaultPerPeerRateLimit, clock);
}

dialLimiter::dialLimiter(dialfunc dial, int fd_limit, int per_peer_limit, base::Clock& clock)
    : dialFunc_(std::move(dial)),
      fdLimit_(fd_limit),
      perPeerLimit_(per_peer_limit),
      clock_(clock) {}

dialLimiter::~dialLimiter() {
  // A finishing dial may admit a waiting one, which then starts and ends at once as its task is
  // cancelled too: repeat until no task is left.
  for (;;) {
    std::list<std::unique_ptr<base::Task>> running;
    {
      std::lock_guard lock(lk_);
      running.swap(dials_);
    }
    if (running.empty()) return;
    running.clear();  // cancels and joins, without lk_: the tasks take it to finish
  }
}

void dialLimiter::AddDialJob(dialJob job) {
  std::lock_guard lock(lk_);
  Log().Debugf("[limiter] adding a dial job through limiter: {}", job.addr);
  addCheckPeerLimit(std::move(job));
}

void dialLimiter::clearAllPeerDials(const peer::ID& peer) {
  std::lock_guard lock(lk_);
  // Only the queue goes. activePerPeer_ stays as it is, because dials already admitted still hold
  // their tokens and give them back when they end.
  waitingOnPeerLimit_.erase(peer);
  Log().Debugf("[limiter] clearing all peer dials: {}", peer);
}

void dialLimiter::addCheckPeerLimit(dialJob job) {
  auto active = activePerPeer_.find(job.peer);
  // With a limit of 8, the ninth job finds 8 active and waits.
  if (active != activePerPeer_.end() && active->second >= perPeerLimit_) {
    std::deque<dialJob>& waiting = waitingOnPeerLimit_[job.peer];
    Log().Debugf(
        "[limiter] blocked dial waiting on peer limit; peer: {}; addr: {}; active: {}; peer "
        "limit: {}; waiting: {}",
        job.peer, job.addr, active->second, perPeerLimit_, waiting.size());
    waiting.push_back(std::move(job));
    return;
  }
  ++activePerPeer_[job.peer];
  addCheckFdLimit(std::move(job));
}

void dialLimiter::addCheckFdLimit(dialJob job) {
  // The answer depends on the address alone, so finishedDial gets the same one and returns a
  // descriptor token exactly when one was taken here.
  if (shouldConsumeFd(job.addr)) {
    if (fdConsuming_ >= fdLimit_) {
      Log().Debugf(
          "[limiter] blocked dial waiting on FD token; peer: {}; addr: {}; consuming: {}; limit: "
          "{}; waiting: {}",
          job.peer, job.addr, fdConsuming_, fdLimit_, waitingOnFd_.size());
      // The peer token is kept while waiting here; whoever takes the job off this queue must
      // either start it or free that token.
      waitingOnFd_.push_back(std::move(job));
      return;
    }
    Log().Debugf("[limiter] taking FD token: peer: {}; addr: {}; prev consuming: {}", job.peer,
                 job.addr, fdConsuming_);
    ++fdConsuming_;
  }
  startDial(std::move(job));
}

void dialLimiter::startDial(dialJob job) {
  Log().Debugf("[limiter] executing dial; peer: {}; addr: {}; FD consuming: {}; waiting: {}",
               job.peer, job.addr, fdConsuming_, waitingOnFd_.size());
  // When called from finishedDial, the calling task is still running its own function, so it is
  // not among the finished ones and does not destroy itself.
  dials_.remove_if([](const std::unique_ptr<base::Task>& t) { return t->IsFinished(); });
  // Copied before the job is moved into the lambda, since the task options below still need the
  // context.
  base::Context parent = job.ctx;
  dials_.push_back(std::make_unique<base::Task>(
      [this, job = std::move(job)](const base::Context& task_ctx) {
        executeDial(task_ctx, job);
        // Runs even when executeDial returned early or delivered nothing, so the tokens come back
        // in every such case.
        finishedDial(job);
      },
      // A dial runs the transport's handshake on this thread: more stack than a plain task.
      base::TaskOptions{
          .name = "swarm-dial", .parent = std::move(parent), .stack_size = 1024 * 1024}));
}

void dialLimiter::executeDial(const base::Context& task_ctx, const dialJob& job) {
  // The task's context ends with the job's, and also when the limiter goes away.
  if (task_ctx.IsDone()) return;
  auto [dial_ctx, cancel] = base::WithTimeout(task_ctx, job.timeout, clock_);
  base::Result<std::shared_ptr<network::CapableConn>> res =
      dialFunc_(dial_ctx, job.peer, job.addr, *job.resp);

  network::DialUpdate update;
  update.Addr = job.addr;
  if (res) {
    update.Kind = network::DialUpdateKind::UpdateKindDialSuccessful;
    update.Conn = *res;
  } else {
    update.Kind = network::DialUpdateKind::UpdateKindDialFailed;
    update.Err = std::move(res).error();
  }
  // A second reference is kept because `update` is moved into the push.
  std::shared_ptr<network::CapableConn> conn = update.Conn;
  // Waits on the task's context, not on dial_ctx: after a time-out dial_ctx has ended, yet the
  // failure still has to reach the worker. The channel is unbuffered, so the dial keeps its tokens
  // until the outcome is taken or the context ends.
  if (!job.resp->Push(task_ctx, std::move(update)) && conn) {
    // Nobody takes the outcome any more: a connection left open here would leak.
    (void)conn->Close();
  }
  cancel();
}

void dialLimiter::finishedDial(const dialJob& job) {
  std::lock_guard lock(lk_);
  if (shouldConsumeFd(job.addr)) freeFDToken();
  freePeerToken(job);
}

void dialLimiter::freeFDToken() {
  Log().Debugf("[limiter] freeing FD token; waiting: {}; consuming: {}", waitingOnFd_.size(),
               fdConsuming_);
  --fdConsuming_;
  // A discarded job's peer token may admit a job of that peer that takes the freed descriptor
  // token itself; then no token is left to hand on.
  while (!waitingOnFd_.empty() && fdConsuming_ < fdLimit_) {
    dialJob next = std::move(waitingOnFd_.front());
    waitingOnFd_.pop_front();
    // An abandoned job never starts, so no finishedDial will follow for it and its peer token has
    // to be returned here.
    if (next.ctx.IsDone()) {
      freePeerToken(next);
      continue;
    }
    // The job passed the peer gate earlier, so it only takes the descriptor token and starts
    // directly; sending it through addCheckPeerLimit again would count it twice.
    ++fdConsuming_;
    startDial(std::move(next));
    return;
  }
}

void dialLimiter::freePeerToken(const dialJob& job) {
  auto active = activePerPeer_.find(job.peer);
  auto waiting = waitingOnPeerLimit_.find(job.peer);
  Log().Debugf(
      "[limiter] freeing peer token; peer {}; addr: {}; active for peer: {}; waiting on peer "
      "limit: {}",
      job.peer, job.addr, active == activePerPeer_.end() ? 0 : active->second,
      waiting == waitingOnPeerLimit_.end() ? 0 : waiting->second.size());
  // Entries that reach zero are removed, so the map holds only peers with admitted dials.
  if (active != activePerPeer_.end() && --active->second <= 0) activePerPeer_.erase(active);
  if (waiting == waitingOnPeerLimit_.end()) return;

  std::deque<dialJob>& queue = waiting->second;
  while (!queue.empty()) {
    dialJob next = std::move(queue.front());
    queue.pop_front();
    // Jobs in this queue hold no token yet, so an ended one can simply be dropped.
    if (next.ctx.IsDone()) continue;
    // This erase destroys `queue`; `next` was moved out before, and nothing below touches the
    // queue again.
    if (queue.empty()) waitingOnPeerLimit_.erase(waiting);
    ++activePerPeer_[next.peer];
    // The freed peer token passes to one job, which may still have to wait for a descriptor.
    addCheckFdLimit(std::move(next));
    return;
  }
  waitingOnPeerLimit_.erase(waiting);
}

}  // namespace p2p::swarm
