/*
 * Runs one loop over three kinds of event: a new request, the dial timer and an update from a
 * running dial. A request becomes a pending entry waiting on a set of address keys, and its new
 * addresses go into the tracking table and the delay queue. The timer starts the next batch, and
 * each outcome answers pending requests or shrinks their sets. The tracking table outlives the
 * single request, so later requests join running dials or reuse their results.
 */
#include "p2p-stack/p2p/net/swarm/dial_worker.h"

#include <tuple>
#include <utility>

#include "base/select.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/net/swarm/swarm_log.h"

namespace p2p::swarm {
namespace {

// The error value itself, not one that merely wraps it.
bool isExactly(const base::Error& err, const base::Error& target) {
  // Is also matches a wrapped error, so the equal message is what rules out a wrapper that added
  // text of its own.
  return err.Is(target) && err.Message() == target.Message();
}

}  // namespace

std::string addrKey(const multiaddr::Multiaddr& addr) {
  base::Bytes b = addr.Bytes();
  return std::string(b.begin(), b.end());
}

dialWorker::dialWorker(Swarm& s, peer::ID p, std::shared_ptr<DialRequestChan> reqch,
                       base::Clock& cl)
    : s_(s), peer_(std::move(p)), reqch_(std::move(reqch)), cl_(cl), timer_(cl) {}

// The start time set here is the zero point of all ranking delays, including those of requests
// that arrive later.
void dialWorker::loop() {
  startTime_ = cl_.Now();
  for (bool closed = false; !closed;) {
    base::Select sel;
    sel.OnReceive(*reqch_, [&](std::optional<dialRequest> req) {
      if (!req) {
        closed = true;
        return;
      }
      handleRequest(std::move(*req));
    });
    sel.OnTimer(timer_, [&](base::Time) {
      timer_.SetRead();
      handleTimer();
    });
    sel.OnReceive(*resch_, [&](network::DialUpdate update) { handleUpdate(std::move(update)); });
    sel.Wait();
  }
  if (s_.metricsTracer_) {
    // The duration runs until the request channel closes, not until the first connection, and the
    // count holds only dials that dialNextAddr accepted.
    s_.metricsTracer_->DialCompleted(connected_, totalDials_, cl_.Now() - startTime_);
  }
  s_.limiter_->clearAllPeerDials(peer_);
  timer_.Stop();
}

// Sets the timer for the batch at the head of the queue, or stops it when the queue is empty.
void dialWorker::schedule() {
  if (dq_.Len() == 0) {
    timer_.Stop();
    return;
  }
  // With nothing in flight and no connection there is nothing to wait for: dial at once.
  if (dialsInFlight_ == 0 && !connected_) {
    // The start time is not in the future, so the timer is due immediately.
    timer_.Reset(startTime_);
    return;
  }
  // The batch is due at the later of its ranking delay and the latest handshake hold. With a delay
  // of 250 ms and progress reported 100 ms after the start, the hold lasts until 350 ms, and so
  // the batch waits until then.
  base::Time next = startTime_ + dq_.top().Delay;
  for (const auto& [key, ad] : trackedDials_) {
    if (ad->expectedTCPUpgradeTime && *ad->expectedTCPUpgradeTime > next) {
      next = *ad->expectedTCPUpgradeTime;
    }
  }
  timer_.Reset(next);
}

void dialWorker::reply(const dialRequest& req, std::shared_ptr<Conn> conn) {
  (void)req.resch->TryPush(dialResponse{std::move(conn), std::nullopt});
}

void dialWorker::replyError(const dialRequest& req, const base::Error& err) {
  (void)req.resch->TryPush(dialResponse{nullptr, err});
}

std::vector<network::AddrDelay> dialWorker::rankAddrs(std::span<const multiaddr::Multiaddr> addrs,
                                                      bool simConnect) const {
  // A simultaneous connect needs both sides to dial at about the same time, so the configured
  // ranker and its delays are bypassed.
  if (simConnect) return NoDelayDialRanker(addrs);
  return s_.dialRanker_(addrs);
}

// Answers at once from an existing connection, a known result or a failure to find addresses;
// otherwise queues the request and plans the dials it still needs.
void dialWorker::handleRequest(dialRequest req) {
  if (std::shared_ptr<Conn> c = s_.bestAcceptableConnToPeer(req.ctx, peer_)) {
    reply(req, std::move(c));
    return;
  }
  addrsForDialResult found = s_.addrsForDial(req.ctx, peer_);
  if (found.err) {
    DialError de{
        .Peer = peer_, .DialErrors = std::move(found.addrErrs), .Cause = found.err, .Skipped = 0};
    replyError(req, de.ToError());
    return;
  }
  const bool simConnect = std::get<0>(network::GetSimultaneousConnect(req.ctx));
  std::vector<network::AddrDelay> ranked = rankAddrs(found.addrs, simConnect);

  std::unordered_map<std::string, base::Duration> delays;
  pendRequest pr{.req = req,
                 .err = DialError{.Peer = peer_,
                                  .DialErrors = std::move(found.addrErrs),
                                  .Cause = std::nullopt,
                                  .Skipped = 0},
                 .addrs = {}};
  // The request starts out waiting for every ranked address; those already known to have failed
  // are struck off below.
  for (const network::AddrDelay& a : ranked) {
    std::string key = addrKey(a.Addr);
    delays[key] = a.Delay;
    pr.addrs.insert(std::move(key));
  }

  std::vector<network::AddrDelay> todial;
  std::vector<std::shared_ptr<addrDial>> tojoin;
  // Sorts each address into one of four cases: untracked and to be dialed, already connected,
  // already failed, or still open and to be joined.
  for (const network::AddrDelay& a : ranked) {
    auto it = trackedDials_.find(addrKey(a.Addr));
    if (it == trackedDials_.end()) {
      todial.push_back(a);
      continue;
    }
    const std::shared_ptr<addrDial>& ad = it->second;
    if (ad->conn) {
      reply(req, ad->conn);
      return;
    }
    if (ad->err) {
      // The earlier failure counts for this request too, without a second dial, and the key goes
      // because no further outcome will come for it.
      pr.err.recordErr(ad->addr, *ad->err);
      pr.addrs.erase(it->first);
      continue;
    }
    tojoin.push_back(ad);
  }

  // Reached when each address had already failed, and also when the ranking gave no address at
  // all.
  if (todial.empty() && tojoin.empty()) {
    pr.err.Cause = ErrAllDialsFailed;
    replyError(req, pr.err.ToError());
    return;
  }
  // Queued before any dial is planned, since outcomes are matched against this list; pr is moved
  // from and must not be used below.
  pendingRequests_.push_back(std::move(pr));

  for (const std::shared_ptr<addrDial>& ad : tojoin) {
    if (ad->dialed || !simConnect) continue;
    if (std::get<0>(network::GetSimultaneousConnect(ad->ctx))) continue;
    // A hole punch must not wait for its address behind the ranking delays.
    auto [sim, is_client, reason] = network::GetSimultaneousConnect(req.ctx);
    // The mark is added to the context the address already had, and the entry moves to the delay
    // of this request's ranking.
    ad->ctx = network::WithSimultaneousConnect(ad->ctx, is_client, reason);
    dq_.UpdateOrAdd(network::AddrDelay{ad->addr, delays[addrKey(ad->addr)]});
  }

  const base::Time now = cl_.Now();
  for (network::AddrDelay& a : todial) {
    auto ad = std::make_shared<addrDial>();
    ad->addr = a.Addr;
    // Request contexts derive from the active dial and not from a caller, so this dial goes on for
    // the others when the first caller leaves.
    ad->ctx = req.ctx;
    ad->createdAt = now;
    // Tracked before it is queued, because handleTimer looks up each queued address here. The key
    // has to be computed before the address is moved into the queue.
    trackedDials_[addrKey(a.Addr)] = std::move(ad);
    dq_.Add(std::move(a));
  }
  schedule();
}

void dialWorker::handleTimer() {
  const base::Time now = cl_.Now();
  for (const network::AddrDelay& a : dq_.NextBatch()) {
    auto it = trackedDials_.find(addrKey(a.Addr));
    if (it == trackedDials_.end()) {
      Log().Errorf("SWARM BUG: no entry for address {} in trackedDials", a.Addr);
      continue;
    }
    // Holds its own reference, as dispatchError may erase the table entry.
    std::shared_ptr<addrDial> ad = it->second;
    // Set before the attempt, so a later simultaneous connect request does not put the address
    // back in the queue.
    ad->dialed = true;
    ad->dialRankingDelay = now - ad->createdAt;
    // An error here means that the dial never started: no update will follow, so it is dispatched
    // now and not counted as in flight.
    if (base::Result<void> res = s_.dialNextAddr(ad->ctx, peer_, ad->addr, resch_); !res) {
      dispatchError(ad, res.error());
      continue;
    }
    ++dialsInFlight_;
    ++totalDials_;
  }
  schedule();
}

void dialWorker::handleUpdate(network::DialUpdate update) {
  auto it = trackedDials_.find(addrKey(update.Addr));
  if (it == trackedDials_.end()) {
    Log().Errorf("SWARM BUG: no entry for address {} in trackedDials", update.Addr);
    if (update.Conn) (void)update.Conn->Close();
    --dialsInFlight_;
    return;
  }
  std::shared_ptr<addrDial> ad = it->second;

  // Progress is not an outcome, so the dial stays in flight and only the next batch may move back.
  if (update.Kind == network::DialUpdateKind::UpdateKindHandshakeProgressed) {
    // Only a public address earns the hold: a private one answers quickly either way.
    if (multiaddr::IsPublicAddr(update.Addr)) {
      ad->expectedTCPUpgradeTime = cl_.Now() + kHandshakeProgressHold;
    }
    schedule();
    return;
  }

  --dialsInFlight_;
  ad->expectedTCPUpgradeTime.reset();

  if (update.Conn) {
    // The connection joins the swarm before anyone is told of it; if the swarm refuses it, the
    // address counts as failed.
    base::Result<std::shared_ptr<Conn>> conn =
        s_.addConn(update.Conn, network::Direction::DirOutbound);
    if (!conn) {
      (void)update.Conn->Close();
      dispatchError(ad, conn.error());
      return;
    }
    const std::string key = addrKey(ad->addr);
    // Requests that do not wait for this address stay pending, even though the peer is now
    // connected.
    for (auto pr = pendingRequests_.begin(); pr != pendingRequests_.end();) {
      if (!pr->addrs.contains(key)) {
        ++pr;
        continue;
      }
      reply(pr->req, *conn);
      pr = pendingRequests_.erase(pr);
    }
    // Kept so that a later request for this address is answered without a dial.
    ad->conn = *conn;
    if (!connected_) {
      // Set once and not cleared, so the ranking delay is reported for the first connection only.
      connected_ = true;
      if (s_.metricsTracer_) s_.metricsTracer_->DialRankingDelay(ad->dialRankingDelay);
    }
    return;
  }

  base::Error err = update.Err.value_or(base::Error("dial failed without an error"));
  if (isExactly(err, ErrDialRefusedBlackHole)) {
    Log().Errorf("SWARM BUG: unexpected ErrDialRefusedBlackHole while dialing peer {} to addr {}",
                 peer_, ad->addr);
  } else if (!isExactly(err, base::kCanceled) && !connected_) {
    // Once connected, a failure says little about the address: another one simply won.
    s_.Backoff().AddBackoff(peer_, ad->addr);
  }
  dispatchError(ad, err);
  // The failure may have left nothing in flight. With addresses at 0 and 250 ms and the first
  // failing at 40 ms, the second is then dialed at once instead of waiting out its delay.
  schedule();
}

// Records a failure for each request waiting on the address and answers those left with no address
// to wait for.
void dialWorker::dispatchError(const std::shared_ptr<addrDial>& ad, const base::Error& err) {
  ad->err = err;
  const std::string key = addrKey(ad->addr);
  for (auto pr = pendingRequests_.begin(); pr != pendingRequests_.end();) {
    if (!pr->addrs.contains(key)) {
      ++pr;
      continue;
    }
    pr->err.recordErr(ad->addr, err);
    pr->addrs.erase(key);
    if (!pr->addrs.empty()) {
      ++pr;
      continue;
    }
    // Before reporting failure, asks the swarm once more, since it may have gained an acceptable
    // connection since the request came in.
    if (std::shared_ptr<Conn> c = s_.bestAcceptableConnToPeer(pr->req.ctx, peer_)) {
      reply(pr->req, std::move(c));
    } else {
      pr->err.Cause = ErrAllDialsFailed;
      replyError(pr->req, pr->err.ToError());
    }
    pr = pendingRequests_.erase(pr);
  }
  // A back-off failure is not the address's outcome: a later request should try it again.
  if (isExactly(err, ErrDialBackoff)) trackedDials_.erase(key);
}

}  // namespace p2p::swarm
