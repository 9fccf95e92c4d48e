/*
 * Plays a host's outbound streams from a queue of scripted replies and keeps its addresses, peers
 * and handlers in memory. A test sends a Reply, made for instance by AnswerWith or OpenFails;
 * NewStream pops it, frames the answer as bytes and returns a scoped stream over them. The last
 * stream and its scope are kept for the test to inspect.
 */
#include "p2p-stack/p2p/host/autonat/testing/scripted_host.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/multiformats/varint.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"

namespace p2p::autonat::testing {

namespace pb = ::autonat::pb;

// Sets only the type and the status; a test that needs more can fill in `answer` on the returned
// value.
Reply AnswerWith(pb::Message_ResponseStatus status) {
  Reply r;
  r.answer.set_type(pb::Message::DIAL_RESPONSE);
  r.answer.mutable_dialresponse()->set_status(status);
  return r;
}

Reply OpenFails() { return Reply{.error = base::Error("stream refused"), .answer = {}}; }

peer::ID RandomPeer() {
  auto key = crypto::GenerateEd25519Key(crypto::SecureRandom).value();
  return *peer::IDFromPrivateKey(*key.priv);
}

PeersNetwork::PeersNetwork() : peers_(pstoremem::NewPeerstore().value()) {}

void PeersNetwork::SetPeers(std::vector<peer::ID> peers) {
  std::lock_guard lock(mu_);
  connected_ = std::move(peers);
}

std::vector<peer::ID> PeersNetwork::Peers() const {
  std::lock_guard lock(mu_);
  return connected_;
}

ScriptedHost::ScriptedHost() : id_(RandomPeer()), bus_(eventbus::NewBus()) {}

std::vector<multiaddr::Multiaddr> ScriptedHost::Addrs() const {
  std::lock_guard lock(mu_);
  return addrs_;
}

void ScriptedHost::SetAddrs(std::vector<multiaddr::Multiaddr> addrs) {
  std::lock_guard lock(mu_);
  addrs_ = std::move(addrs);
}

void ScriptedHost::AddPeer(const peer::ID& p, std::vector<multiaddr::Multiaddr> addrs,
                           bool autonat) {
  // Addresses and protocols are stored before the peer is listed as connected, so code that walks
  // Peers() finds them already there.
  Peerstore()->AddAddrs(p, addrs, peerstore::kPermanentAddrTTL);
  if (autonat) {
    const std::string proto(kProtocol);
    std::ignore = Peerstore()->AddProtocols(p, std::span(&proto, 1));
  }
  std::lock_guard lock(mu_);
  peers_.push_back(p);
  // Replaces the network's whole list, including one a test set on `net` directly. The host's lock
  // is held while the network takes its own, so code must not take them in the opposite order.
  net->SetPeers(peers_);
}

base::Result<std::shared_ptr<network::Stream>> ScriptedHost::NewStream(const base::Context& ctx,
                                                                       const peer::ID&,
                                                                       const protocol::IDs&) {
  ++opened_;
  // Waits without holding mu_, so the other members stay usable while a stream is pending.
  auto reply = replies.Pop(ctx);
  if (!reply) return std::unexpected(reply.error());
  if (reply->error) return std::unexpected(*reply->error);
  const std::string body = reply->answer.SerializeAsString();
  base::Bytes framed;
  // The body is preceded by its length as an unsigned varint: 300 bytes would give the prefix AC
  // 02.
  multiformats::AppendUvarint(framed, body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  auto scope = std::make_shared<network::testing::CountingStreamScope>();
  // The switches are read after the reply arrives, so a change made while the call waits still
  // applies.
  scope->refuse_service = refuse_service.load();
  scope->refuse_memory = refuse_memory.load();
  auto stream = std::make_shared<network::testing::BytesStream>(std::move(framed));
  {
    // With several calls waiting, this keeps the stream answered last, not the one requested last.
    std::lock_guard lock(mu_);
    last_scope_ = scope;
    last_stream_ = stream;
  }
  return std::make_shared<network::testing::ScopedStream>(stream, scope);
}

base::Bytes ScriptedHost::LastWritten() const {
  std::lock_guard lock(mu_);
  // Empty both before the first stream and when nothing was written on it.
  return last_stream_ ? last_stream_->Written() : base::Bytes{};
}

std::shared_ptr<network::testing::CountingStreamScope> ScriptedHost::LastScope() const {
  std::lock_guard lock(mu_);
  return last_scope_;
}

void ScriptedHost::RemoveStreamHandler(const protocol::ID& proto) {
  std::lock_guard lock(mu_);
  handlers_.erase(proto);
}

void ScriptedHost::SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[proto] = std::move(handler);
}

network::StreamHandler ScriptedHost::Handler(const protocol::ID& proto) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(proto);
  // The handler is copied out, so the caller can run it without mu_ held, even if it changes the
  // registrations.
  return it == handlers_.end() ? network::StreamHandler() : it->second;
}

bool ScriptedHost::Serves(const protocol::ID& proto) const {
  std::lock_guard lock(mu_);
  return handlers_.contains(proto);
}

}  // namespace p2p::autonat::testing
