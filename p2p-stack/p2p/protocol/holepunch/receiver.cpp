// The receiver's side: the handler of the protocol, on the host's task for the stream.
#include <fmt/format.h>

#include "base/text.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"
#include "p2p-stack/p2p/protocol/holepunch/log.h"
#include "p2p-stack/p2p/protocol/holepunch/pb/holepunch.pb.h"
#include "p2p-stack/p2p/protocol/holepunch/util.h"

namespace p2p::holepunch {

namespace pb = ::holepunch::pb;

// Runs the message exchange first and the dial after it. A failed exchange resets the stream and
// reports a protocol error, and no punch is started or counted. Once the exchange succeeds, the
// punch is reported as finished whether or not the dial worked.
void Service::handleNewStream(const std::shared_ptr<network::Stream>& s) {
  // Only the side that dialled the relayed connection answers.
  if (s->Conn()->Stat().Stats.Direction == network::Direction::DirInbound) {
    std::ignore = s->Reset();
    return;
  }
  if (auto r = s->Scope()->SetService(kServiceName); !r) {
    kLog.Debugf("error attaching stream to holepunch service: {}", r.error().Message());
    std::ignore = s->Reset();
    return;
  }
  const peer::ID p = s->Conn()->RemotePeer();
  auto ex = incomingHolePunch(*s);
  if (!ex) {
    tracer_->ProtocolError(p, ex.error());
    kLog.Debug("error handling holepunching stream from",
               {{"peer", p.String()}, {"error", ex.error().Message()}});
    std::ignore = s->Reset();
    return;
  }
  // The stream has done its work once SYNC is in; the dial below goes through the host and doesn't
  // need it.
  std::ignore = s->Close();

  tracer_->StartHolePunch(p, ex->remoteAddrs, ex->rtt);
  kLog.Debug("starting hole punch", {{"peer", p.String()}});
  const base::Time start = clock_->Now();
  tracer_->HolePunchAttempt(p);
  // Derived from the service's own context, so Close ends a running dial before the timeout does.
  auto [ctx, cancel] = base::WithTimeout(ctx_.first, kDialTimeout, *clock_);
  auto r = holePunchConnect(ctx, *host_, p, ex->remoteAddrs, /*is_client=*/true);
  cancel();
  // The tracer gets a pointer into the local result, null on success, which is valid only while r
  // lives.
  tracer_->EndHolePunch(p, clock_->Now() - start, r ? nullptr : &r.error());
  // Looked up either way: the initiator's connect may have landed while ours failed.
  tracer_->HolePunchFinished("receiver", 1, ex->remoteAddrs, ex->ownAddrs,
                             getDirectConnection(*host_, p));
}

// Reads CONNECT, answers with our CONNECT and waits for SYNC, in that order. Returns both address
// lists and the measured round trip; on error the caller resets the stream, so nothing here does.
base::Result<Service::exchangeResult> Service::incomingHolePunch(network::Stream& s) {
  const multiaddr::Multiaddr remote = s.Conn()->RemoteMultiaddr();
  // A punch makes sense only over a relayed connection, so a stream on any other one is refused
  // before a message is read.
  if (!isRelayAddress(remote)) {
    return std::unexpected(
        base::Error(fmt::format("received hole punch stream: {}", remote.String())));
  }
  exchangeResult out;
  // Asked anew for each stream, because the addresses can change or vanish after the handler was
  // installed.
  out.ownAddrs = listenAddrs_();
  if (out.ownAddrs.empty()) {
    return std::unexpected(
        base::Error("rejecting hole punch request, as we don't have any public addresses"));
  }
  if (auto r = s.Scope()->ReserveMemory(kMaxMsgSize, kReservationPriority); !r) {
    kLog.Debugf("error reserving memory for stream: {}", r.error().Message());
    return std::unexpected(std::move(r).error());
  }
  // Created only after the reservation succeeded, so a refused reservation isn't released. It
  // covers each return below.
  base::ScopeExit release([&] { s.Scope()->ReleaseMemory(kMaxMsgSize); });

  // Uses the real clock even when clock_ is a manual one, so a silent peer is cut off in real
  // time. The one deadline spans the whole exchange, not each message.
  std::ignore = s.SetDeadline(base::RealClock().Now() + kStreamTimeout);
  circuitv2::DelimitedReader reader(s, kMaxMsgSize);
  pb::HolePunch connect;
  if (auto r = reader.ReadMsg(connect); !r) {
    return std::unexpected(
        base::Wrap(std::move(r).error(), "failed to read message from initiator"));
  }
  if (connect.type() != pb::HolePunch::CONNECT) {
    return std::unexpected(base::Error(fmt::format(
        "expected CONNECT message from initiator but got {}", static_cast<int>(connect.type()))));
  }
  // Relay addresses are dropped before the empty check, so a message that lists nothing else is
  // rejected as well.
  out.remoteAddrs = removeRelayAddrs(addrsFromBytes(connect.obsaddrs()));
  kLog.Debug("received hole punch request",
             {{"peer", s.Conn()->RemotePeer().String()},
              {"addrs", fmt::format("{}", fmt::join(addrStrings(out.remoteAddrs), " "))}});
  if (out.remoteAddrs.empty()) {
    return std::unexpected(base::Error("expected CONNECT message to contain at least one address"));
  }

  pb::HolePunch reply;
  reply.set_type(pb::HolePunch::CONNECT);
  addrsToBytes(out.ownAddrs, reply);
  // Taken just before the write, so the time covers our CONNECT going out and SYNC coming back. If
  // the write starts at 0 ms and SYNC has been read at 80 ms, rtt is 80 ms.
  const base::Time start = clock_->Now();
  if (auto w = circuitv2::DelimitedWriter(s).WriteMsg(reply); !w) {
    return std::unexpected(
        base::Wrap(std::move(w).error(), "failed to write CONNECT message to initiator"));
  }
  pb::HolePunch sync;
  if (auto r = reader.ReadMsg(sync); !r) {
    return std::unexpected(
        base::Wrap(std::move(r).error(), "failed to read message from initiator"));
  }
  if (sync.type() != pb::HolePunch::SYNC) {
    return std::unexpected(base::Error(fmt::format(
        "expected SYNC message from initiator but got {}", static_cast<int>(sync.type()))));
  }
  out.rtt = clock_->Now() - start;
  return out;
}

}  // namespace p2p::holepunch
