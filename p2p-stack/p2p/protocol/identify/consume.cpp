// Applying what a peer announced: protocols, addresses with their time to live, versions, key.
#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/peer/peer_record.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/protocol/identify/addrs.h"
#include "p2p-stack/p2p/protocol/identify/id.h"
#include "p2p-stack/p2p/protocol/identify/log.h"

namespace p2p::identify {
// Yields the addresses of a signed record only if both the signing key and the record itself name
// `p`. Both comparisons are needed: a peer can sign, with its own key, a record that speaks about
// somebody else. Any failure comes back as an error, and the caller then stores no addresses from
// the message.
base::Result<std::vector<multiaddr::Multiaddr>> consumeSignedPeerRecord(
    const peer::ID& p, const record::Envelope& envelope) {
  if (!envelope.PublicKey) return std::unexpected(base::Error("missing pubkey"));
  auto id = peer::IDFromPublicKey(*envelope.PublicKey);
  if (!id) return std::unexpected(base::Errorf("failed to derive peer ID: {}", id.error()));
  if (*id != p) {
    return std::unexpected(base::Error(fmt::format(
        "received signed peer record envelope for unexpected peer ID. expected {}, got {}", p,
        *id)));
  }
  auto rec = envelope.Record();
  if (!rec) return std::unexpected(base::Errorf("failed to obtain record: {}", rec.error()));
  // An envelope can hold other kinds of record, for which the cast gives null. `pr` points into
  // `rec`, so the addresses are copied out on return.
  const auto* pr = dynamic_cast<const peer::PeerRecord*>(rec->get());
  if (!pr) return std::unexpected(base::Error("not a peer record"));
  if (pr->PeerID != p) {
    return std::unexpected(base::Error(fmt::format(
        "received signed peer record for unexpected peer ID. expected {}, got {}", p, pr->PeerID)));
  }
  return pr->Addrs;
}

// Parts that fail to parse are logged and skipped, so even a partly unreadable message gets as far
// as the completion event. `is_push` decides only whether the protocol change is announced as an
// event of its own.
void idService::consumeMessage(const ::identify::pb::Identify& mes,
                               const std::shared_ptr<network::Conn>& c, bool is_push) {
  const peer::ID p = c->RemotePeer();
  const std::shared_ptr<peerstore::Peerstore> ps = Host->Peerstore();

  // 1. Protocols.
  const protocol::IDs known = ps->GetProtocols(p).value_or(protocol::IDs{});
  const protocol::IDs announced(mes.protocols().begin(), mes.protocols().end());
  // The difference has to be taken before SetProtocols replaces the known set. With /a and /b
  // known and /b and /c announced, Added is /c and Removed is /a.
  event::EvtPeerProtocolsUpdated diff{.Peer = p, .Added = {}, .Removed = {}};
  for (const auto& proto : announced) {
    if (std::ranges::find(known, proto) == known.end()) diff.Added.push_back(proto);
  }
  for (const auto& proto : known) {
    if (std::ranges::find(announced, proto) == announced.end()) diff.Removed.push_back(proto);
  }
  // A peer over the peerstore's cap keeps its earlier set; the events still say what it sent.
  std::ignore = ps->SetProtocols(p, announced);
  if (is_push) emit(emitters_.evtPeerProtocolsUpdated, diff);

  // 2. The address at which the peer sees us.
  std::optional<multiaddr::Multiaddr> observed;
  if (mes.has_observedaddr()) {
    if (auto a = multiaddr::Multiaddr::FromBytes(base::AsSpan(mes.observedaddr()))) {
      observed = std::move(*a);
    } else {
      kLog.Debugf("error parsing received observed addr for {}: {}", c->ID(), a.error());
    }
  }
  // There may be no manager, as the service can be created without one; the observed address then
  // only travels in the completion event.
  if (observed && observedAddrMgr_) observedAddrMgr_->Record(c, *observed);

  // 3. Listen addresses.
  std::vector<multiaddr::Multiaddr> lmaddrs;
  for (const auto& raw : mes.listenaddrs()) {
    auto a = multiaddr::Multiaddr::FromBytes(base::AsSpan(raw));
    if (!a) {
      kLog.Debugf("{} failed to parse multiaddr from {} {}", kID, p, c->RemoteMultiaddr());
      continue;
    }
    lmaddrs.push_back(std::move(*a));
  }

  // 4. The signed record.
  record::EnvelopePtr signedPeerRecord;
  // If the envelope does not open, the pointer stays null and the plain listen addresses are used
  // below. That differs from an envelope that opens but fails the identity checks, which leaves
  // the peer with no addresses from this message.
  if (!mes.signedpeerrecord().empty()) {
    if (auto env = record::ConsumeEnvelope(base::AsSpan(mes.signedpeerrecord()),
                                           peer::kPeerRecordEnvelopeDomain)) {
      signedPeerRecord = env->envelope;
    } else {
      kLog.Debugf("error getting peer record from Identify message: {}", env.error());
    }
  }

  {
    // 5-10: one peer's demote, add and expire are never interleaved with another update.
    std::lock_guard lock(addrMu_);
    // Read under the lock that ageAddrs also takes. If the peer disconnects after this line,
    // ageAddrs waits for the lock and then demotes what is added here; if it ran before, the short
    // time to live is chosen already.
    const base::Duration ttl = network::IsConnectedOrLimited(Host->Network()->Connectedness(p))
                                   ? peerstore::kConnectedAddrTTL
                                   : kRecentlyConnectedAddrTTL;
    // Addresses from earlier messages carry one of two times to live, depending on whether the
    // peer was connected then, so both are demoted. Adding raises the ones announced again, and
    // whatever is still temporary afterwards expires. Addresses stored with any other time to live
    // are left alone.
    ps->UpdateAddrs(p, kRecentlyConnectedAddrTTL, peerstore::kTempAddrTTL);
    ps->UpdateAddrs(p, peerstore::kConnectedAddrTTL, peerstore::kTempAddrTTL);
    std::vector<multiaddr::Multiaddr> addrs;
    if (signedPeerRecord) {
      if (auto from_record = consumeSignedPeerRecord(p, *signedPeerRecord)) {
        addrs = std::move(*from_record);
      } else {
        kLog.Debugf("failed to consume signed peer record: {}", from_record.error());
        // Cleared so that the completion event does not pass on a refused record. `addrs` stays
        // empty on purpose, with no return to the unsigned list.
        signedPeerRecord = nullptr;
      }
    } else {
      addrs = lmaddrs;
    }
    // Filtering comes before the cap, so addresses that would be dropped anyway do not use up
    // places.
    addrs = filterAddrs(std::move(addrs), c->RemoteMultiaddr());
    if (addrs.size() > kConnectedPeerMaxAddrs) addrs.resize(kConnectedPeerMaxAddrs);
    ps->AddAddrs(p, addrs, ttl);
    // What was not announced again goes.
    ps->UpdateAddrs(p, peerstore::kTempAddrTTL, base::Duration::zero());
  }
  kLog.Debugf("{} received listen addrs for {}: {}", c->LocalPeer(), p,
              fmt::format("[{}]", fmt::join(lmaddrs, " ")));

  // 12. Versions.
  std::ignore = ps->Put(p, "ProtocolVersion", mes.protocolversion());
  std::ignore = ps->Put(p, "AgentVersion", mes.agentversion());

  // 13. Key.
  consumeReceivedPubKey(c, mes.publickey());

  // Comes last, so a subscriber finds addresses, versions and key already handed to the peerstore.
  // ListenAddrs is the unsigned list before filter and cap, even when a signed record supplied the
  // stored addresses.
  emit(emitters_.evtPeerIdentificationCompleted,
       event::EvtPeerIdentificationCompleted{
           .Peer = p,
           .Conn = c,
           .ListenAddrs = lmaddrs,
           .Protocols = announced,
           .SignedPeerRecord = signedPeerRecord,
           .AgentVersion = mes.agentversion(),
           .ProtocolVersion = mes.protocolversion(),
           .ObservedAddr = observed.value_or(multiaddr::Multiaddr()),
       });
}

// The key counts only if the peer ID derived from it is that of the connection. Nothing is
// returned: every failure ends in a log line, and consumeMessage carries on.
void idService::consumeReceivedPubKey(const std::shared_ptr<network::Conn>& c,
                                      const std::string& kb) {
  const peer::ID lp = c->LocalPeer();
  const peer::ID rp = c->RemotePeer();
  if (kb.empty()) {
    kLog.Debugf("{} did not receive public key for remote peer: {}", lp, rp);
    return;
  }
  auto newKey = crypto::UnmarshalPublicKey(base::AsSpan(kb));
  if (!newKey) {
    kLog.Warnf("{} cannot unmarshal key from remote peer: {}, {}", lp, rp, newKey.error());
    return;
  }
  auto np = peer::IDFromPublicKey(**newKey);
  if (!np) {
    kLog.Debugf("{} cannot get peer.ID from key of remote peer: {}, {}", lp, rp, np.error());
    return;
  }
  const std::shared_ptr<peerstore::Peerstore> ps = Host->Peerstore();
  auto add = [&] {
    if (auto r = ps->AddPubKey(rp, *newKey); !r) {
      kLog.Debugf("{} could not add key for {} to peerstore: {}", lp, rp, r.error());
    }
  };
  if (*np != rp) {
    if (rp.Empty() && !np->Empty()) {
      add();
    } else {
      kLog.Errorf("{} received key for remote peer {} mismatch: {}", lp, rp, *np);
    }
    return;
  }
  crypto::PubKeyPtr currKey = ps->PubKey(rp);
  if (!currKey) {
    add();
    return;
  }
  if (currKey->Equals(**newKey)) return;
  // A stored key is never replaced: the peer ID proves the one we have.
  kLog.Errorf("{} identify got a different key for: {}", lp, rp);
  // Nothing is stored from here on. The stored key is checked against the peer ID only to choose
  // the log line that tells which of the two keys is at odds with it.
  auto cp = peer::IDFromPublicKey(*currKey);
  if (!cp) {
    kLog.Errorf("{} cannot get peer.ID from local key of remote peer: {}, {}", lp, rp, cp.error());
  } else if (*cp != rp) {
    kLog.Errorf("{} local key for remote peer {} yields different peer.ID: {}", lp, rp, *cp);
  } else {
    kLog.Errorf("{} local key and received key for {} do not match, but match peer.ID", lp, rp);
  }
}

// Shortens the life of a peer's addresses once its last connection is gone. Another open
// connection, even a limited one, makes this a no-op.
void idService::ageAddrs(const std::shared_ptr<network::Conn>& c) {
  const peer::ID p = c->RemotePeer();
  std::lock_guard lock(addrMu_);
  if (network::IsConnectedOrLimited(Host->Network()->Connectedness(p))) return;
  const std::shared_ptr<peerstore::Peerstore> ps = Host->Peerstore();
  std::vector<multiaddr::Multiaddr> addrs = ps->Addrs(p);
  if (addrs.size() > kRecentlyConnectedPeerMaxAddrs) {
    // The address we were connected to is the one most likely to work again.
    const multiaddr::Multiaddr remote = c->RemoteMultiaddr();
    // Moving the address to the front saves it from the cut. With 30 addresses and a match at
    // index 27, it trades places with index 0, and resizing to 20 drops the former first one. If
    // there is no match, the order stays as it was.
    for (auto& a : addrs) {
      if (a == remote) std::swap(a, addrs.front());
    }
    addrs.resize(kRecentlyConnectedPeerMaxAddrs);
  }
  // The same demote, add and expire sequence as in consumeMessage: the addresses picked above are
  // raised again, and connected ones beyond the cap run out at once.
  ps->UpdateAddrs(p, peerstore::kConnectedAddrTTL, peerstore::kTempAddrTTL);
  ps->AddAddrs(p, addrs, kRecentlyConnectedAddrTTL);
  ps->UpdateAddrs(p, peerstore::kTempAddrTTL, base::Duration::zero());
}

}  // namespace p2p::identify
