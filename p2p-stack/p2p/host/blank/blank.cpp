#include "p2p-stack/p2p/host/blank/blank.h"

#include <tuple>
#include <utility>

#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/eventbus/metrics.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/net/connmgr/null_conn_mgr.h"

namespace p2p::blank {
namespace {

const log::Logger& kLog = *new log::Logger("blankhost");

// The network's handler of every inbound stream. No deadline: see the header.
void newStreamHandler(multistream::Muxer& mux, const std::shared_ptr<network::Stream>& s) {
  auto negotiated = mux.Negotiate(s);
  if (!negotiated) {
    kLog.Info("protocol negotiation failed", {{"error", negotiated.error().Message()}});
    std::ignore = s->Reset();  // the stream is given up either way
    return;
  }
  // A scope that refuses the protocol leaves it unset; the handler still gets the stream.
  std::ignore = s->SetProtocol(negotiated->Protocol);
  if (!negotiated->Handler) {
    std::ignore = s->Reset();  // registered through Mux() without a handler: nobody serves it
    return;
  }
  // The host's own handlers never fail; the result is for other users of a switch.
  std::ignore = negotiated->Handler(negotiated->Protocol, s);
}

host::HandlerFunc Wrap(network::StreamHandler handler) {
  return [handler = std::move(handler)](const protocol::ID& /*proto*/,
                                        std::shared_ptr<network::Stream> s) -> base::Result<void> {
    handler(std::move(s));
    return {};
  };
}

}  // namespace

BlankHost::BlankHost(std::shared_ptr<network::Network> n,
                     std::shared_ptr<connmgr::ConnManager> cmgr, std::shared_ptr<event::Bus> bus)
    : n_(std::move(n)), cmgr_(std::move(cmgr)), eventbus_(std::move(bus)) {}

std::shared_ptr<BlankHost> NewBlankHost(std::shared_ptr<network::Network> n,
                                        std::vector<Option> opts) {
  config cfg;
  cfg.cmgr = std::make_shared<connmgr::NullConnMgr>();
  for (const Option& opt : opts) opt(cfg);
  if (!cfg.eventBus) {
    cfg.eventBus = eventbus::NewBus({eventbus::WithMetricsTracer(eventbus::NewMetricsTracer())});
  }
  std::shared_ptr<BlankHost> h(new BlankHost(std::move(n), cfg.cmgr, cfg.eventBus));
  h->n_->Notify(h->cmgr_->Notifee());
  auto emitter = h->eventbus_->Emitter(event::EventType::Of<event::EvtLocalProtocolsUpdated>());
  if (!emitter) return nullptr;
  h->emitters_.evtLocalProtocolsUpdated = std::move(*emitter);
  // The muxer, not the host: a handler that holds the host would otherwise keep it alive.
  h->n_->SetStreamHandler(
      [mux = h->mux_](std::shared_ptr<network::Stream> s) { newStreamHandler(*mux, s); });
  if (auto r = h->initSignedRecord(); !r) {
    kLog.Errorf("error creating blank host, err={}", r.error());
    return nullptr;
  }
  return h;
}

base::Result<void> BlankHost::initSignedRecord() {
  peerstore::CertifiedAddrBook* cab = peerstore::GetCertifiedAddrBook(*Peerstore());
  if (!cab) {
    kLog.Error("peerstore does not support signed records");
    return std::unexpected(base::Error("peerstore does not support signed records"));
  }
  peer::PeerRecord rec = peer::PeerRecordFromAddrInfo({ID(), Addrs()});
  crypto::PrivKeyPtr key = Peerstore()->PrivKey(ID());
  auto ev = key ? record::Seal(rec, *key)
                : base::Result<record::EnvelopePtr>(
                      std::unexpected(base::Error("no private key for self in the peerstore")));
  if (!ev) {
    kLog.Errorf("failed to create signed record for self, err={}", ev.error());
    return std::unexpected(
        base::Errorf("failed to create signed record for self, err={}", ev.error()));
  }
  if (auto r = cab->ConsumePeerRecord(*ev, peerstore::kPermanentAddrTTL); !r) {
    kLog.Errorf("failed to persist signed record to peerstore,err={}", r.error());
    return std::unexpected(
        base::Errorf("failed to persist signed record for self, err={}", r.error()));
  }
  return {};
}

std::vector<multiaddr::Multiaddr> BlankHost::Addrs() const {
  auto addrs = n_->InterfaceListenAddresses();
  if (!addrs) {
    kLog.Debug("error retrieving network interface addrs: " + addrs.error().Message());
    return {};
  }
  return std::move(*addrs);
}

base::Result<void> BlankHost::Close() { return n_->Close(); }

base::Result<void> BlankHost::Connect(const base::Context& ctx, const peer::AddrInfo& info) {
  Peerstore()->AddAddrs(info.ID, info.Addrs, peerstore::kTempAddrTTL);
  if (!n_->ConnsToPeer(info.ID).empty()) return {};
  if (auto c = n_->DialPeer(ctx, info.ID); !c) {
    return std::unexpected(base::Errorf("failed to dial: {}", c.error()));
  }
  return {};
}

base::Result<std::shared_ptr<network::Stream>> BlankHost::NewStream(const base::Context& ctx,
                                                                    const peer::ID& p,
                                                                    const protocol::IDs& protos) {
  auto s = n_->NewStream(ctx, p);
  if (!s) return std::unexpected(base::Errorf("failed to open stream: {}", s.error()));
  auto selected = multistream::SelectOneOf(protos, **s);
  if (!selected) {
    std::ignore = (*s)->Reset();  // the negotiation error is the one to report
    return std::unexpected(base::Errorf("failed to negotiate protocol: {}", selected.error()));
  }
  // As for inbound streams, a scope that refuses the protocol leaves the stream usable.
  std::ignore = (*s)->SetProtocol(*selected);
  // The peer speaks it, whatever the peerstore's cap on protocols per peer allows us to keep.
  std::ignore = Peerstore()->AddProtocols(p, std::span(&*selected, 1));
  return std::move(*s);
}

void BlankHost::emitProtocolsUpdated(event::EvtLocalProtocolsUpdated evt) {
  // Only a closed emitter fails, and the host never closes it.
  std::ignore = emitters_.evtLocalProtocolsUpdated->Emit(std::move(evt));
}

void BlankHost::RemoveStreamHandler(const protocol::ID& proto) {
  mux_->RemoveHandler(proto);
  emitProtocolsUpdated({.Added = {}, .Removed = {proto}});
}

void BlankHost::SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) {
  mux_->AddHandler(proto, Wrap(std::move(handler)));
  emitProtocolsUpdated({.Added = {proto}, .Removed = {}});
}

void BlankHost::SetStreamHandlerMatch(const protocol::ID& proto, host::MatchFunc match,
                                      network::StreamHandler handler) {
  mux_->AddHandlerWithFunc(proto, std::move(match), Wrap(std::move(handler)));
  emitProtocolsUpdated({.Added = {proto}, .Removed = {}});
}

}  // namespace p2p::blank
