/*
 * Drives one UDP socket as the remote party of an agent. Every read goes through a single function
 * that takes an absolute deadline, and every send ignores its result, so a failed send shows up
 * only as a missing reply.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/testing/stun_peer.h"

#include <array>

#include "base/clock.h"
#include "base/random.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"

namespace p2p::webrtc::ice::testing {

base::Result<StunPeer> StunPeer::Open(std::string_view ip) {
  auto local = base::Endpoint::FromIP(ip, 0);
  if (!local) return std::unexpected(base::Error("not an address: " + std::string(ip)));
  auto conn = quicreuse::defaultListenUDP(local->Family() == AF_INET ? "udp4" : "udp6", *local);
  if (!conn) return std::unexpected(conn.error());
  return StunPeer(std::move(*conn));
}

std::optional<Received> StunPeer::ReadUntil(base::Time deadline) {
  (void)conn_->SetReadDeadline(deadline);
  std::array<uint8_t, 2048> buf{};
  Received r;
  auto n = conn_->ReadFrom(buf, r.from);
  if (!n) return std::nullopt;
  r.bytes.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  // A datagram that is not STUN, or does not decode, is still returned with its bytes and source;
  // only `stun` stays empty.
  if (LooksLikeStun(r.bytes)) {
    if (auto m = Decode(r.bytes)) r.stun = std::move(*m);
  }
  return r;
}

std::optional<Received> StunPeer::Receive(base::Duration watchdog) {
  return ReadUntil(base::RealClock().Now() + watchdog);
}

// The zero time has long passed, so the read does not wait.
std::optional<Received> StunPeer::Poll() { return ReadUntil(base::Time{}); }

std::optional<Received> StunPeer::ReceiveRequest(base::Duration watchdog) {
  // Fixed once for the whole loop, so skipped datagrams do not extend the wait.
  const base::Time deadline = base::RealClock().Now() + watchdog;
  for (;;) {
    auto r = ReadUntil(deadline);
    if (!r) return std::nullopt;
    if (r->stun && r->stun->cls == MessageClass::kRequest) return r;
  }
}

void StunPeer::Send(base::ByteSpan datagram, const base::Endpoint& to) {
  (void)conn_->WriteTo(datagram, to);
}

void StunPeer::Answer(const Received& request, std::string_view pwd,
                      std::optional<base::Endpoint> mapped) {
  // The request must have decoded, as `stun` is dereferenced unchecked. A given `mapped` changes
  // only the reported address; the answer still goes to the source.
  Send(BuildSuccess(*request.stun, mapped.value_or(request.from), pwd), request.from);
}

TransactionId StunPeer::SendCheck(const base::Endpoint& to, const CheckParams& params) {
  TransactionId id;
  base::SecureRandom(id);
  Send(BuildCheck(id, params), to);
  return id;
}

}  // namespace p2p::webrtc::ice::testing
