// Feeds arbitrary bytes to the framed-message reader as a peer's request or answer would arrive,
// prints its enums as the logs do and answers every request as the service would: each input
// must end in a clean error or an answer that dials at most the address limit, never a crash.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/autonat/pb_enum.h"
#include "p2p-stack/p2p/host/autonat/svc.h"
#include "p2p-stack/p2p/host/autonat/testing/scripted_host.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonat {
namespace {

// Dials succeed at once, after checking how many addresses the service handed over.
class LimitCheckingDialer final : public connmgr::testing::NoNetwork {
 public:
  base::Result<std::shared_ptr<network::Conn>> DialPeer(const base::Context&,
                                                        const peer::ID& p) override {
    const auto addrs = peers_->Addrs(p);
    if (addrs.empty() || addrs.size() > 16) std::abort();
    return std::make_shared<connmgr::testing::FakeConn>(
        p, addrs.front(), connmgr::testing::FakeConnOptions{}, nullptr, *this);
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return peers_; }

 private:
  const std::shared_ptr<peerstore::Peerstore> peers_ = pstoremem::NewPeerstore().value();
};

struct Fixture {
  Fixture() {
    host.SetAddrs({multiaddr::Multiaddr::Parse("/ip4/5.5.5.5/tcp/4001").value()});
    auto c = std::make_shared<config>();
    c->host = &host;
    c->dialPolicy = dialPolicy(&host);
    c->dialer = std::make_shared<LimitCheckingDialer>();
    // No throttle: every input reaches the dial.
    c->throttlePeerMax = INT_MAX;
    c->throttleGlobalMax = 0;
    service = std::make_unique<autoNATService>(c);
  }
  testing::ScriptedHost host;
  std::unique_ptr<autoNATService> service;
  peer::ID requester = testing::RandomPeer();
  multiaddr::Multiaddr observed = multiaddr::Multiaddr::Parse("/ip4/20.1.1.1/tcp/5000").value();
};

}  // namespace
}  // namespace p2p::autonat

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace an = p2p::autonat;
  static an::Fixture& f = *new an::Fixture();
  p2p::network::testing::BytesStream stream(base::Bytes(data, data + size));
  p2p::circuitv2::DelimitedReader reader(stream, an::kMaxMsgSize);
  while (true) {
    const size_t before = stream.Consumed();
    ::autonat::pb::Message msg;
    if (!reader.ReadMsg(msg)) break;
    if (stream.Consumed() - before > an::kMaxMsgSize + 2) std::abort();
    if (an::MessageTypeName(msg.type()).empty()) std::abort();
    if (an::ResponseStatusName(msg.dialresponse().status()).empty()) std::abort();
    if (msg.type() != ::autonat::pb::Message::DIAL) continue;
    const auto answer = f.service->handleDial(f.requester, f.observed,
                                              msg.dial().has_peer() ? &msg.dial().peer() : nullptr);
    if (an::ResponseStatusName(answer.status()).empty()) std::abort();
  }
  return 0;
}
