/*
 * Supplies an in-memory network for host tests, along with address helpers, a call log and a
 * peerstore that can refuse records. ListenNetwork keeps a listen list, one notifiee and one
 * stream handler; a test drives them through SetListening and Deliver, and the code under test
 * reads the state back through the network interface. Callbacks run on the caller's thread with
 * the mutex released, so they may call the network again.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/host/peerstore/testing/forwarding_peerstore.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::basic::testing {

// For literals in tests: the text must parse, as there is no way to report an error to the caller.
inline multiaddr::Multiaddr Addr(std::string_view text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

inline std::vector<std::string> Texts(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// The calls the fakes of a test saw, in order.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // A copy, so the caller can compare it while other threads keep adding calls.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A peerstore whose certified book refuses records while `refuse` is set.
class RefusingRecordsPeerstore final : public peerstore::testing::ForwardingPeerstore,
                                       public peerstore::CertifiedAddrBook {
 public:
  // The base takes a copy of `inner` and is initialised before the members, so moving it into
  // inner_ afterwards is fine.
  explicit RefusingRecordsPeerstore(std::shared_ptr<peerstore::testing::RecordingPeerstore> inner)
      : ForwardingPeerstore(inner), inner_(std::move(inner)) {}
  base::Result<bool> ConsumePeerRecord(record::EnvelopePtr envelope, base::Duration ttl) override {
    // A refusal leaves the inner store untouched, so GetPeerRecord still returns what was accepted
    // earlier.
    if (refuse) return std::unexpected(base::Error("datastore full"));
    return inner_->ConsumePeerRecord(std::move(envelope), ttl);
  }
  record::EnvelopePtr GetPeerRecord(const peer::ID& p) const override {
    return inner_->GetPeerRecord(p);
  }
  // Atomic, so a test can switch it while the code under test is running.
  std::atomic<bool> refuse = false;

 private:
  std::shared_ptr<peerstore::testing::RecordingPeerstore> inner_;
};

// A network that only has listen addresses, a notifiee, an identity with its key in an in-memory
// peerstore, and no connections (dials fail and are counted). SetListening tells the notifiee, as
// a listener opening or closing would. Close goes into `log` when one is set.
class ListenNetwork final : public connmgr::testing::NoNetwork {
 public:
  // Each instance gets a new random identity. Its key goes into the peerstore, so that code which
  // looks up the private key of LocalPeer() finds it.
  ListenNetwork() {
    auto key = crypto::GenerateEd25519Key(crypto::SecureRandom).value();
    self_ = *peer::IDFromPrivateKey(*key.priv);
    std::ignore = peers_->AddPrivKey(self_, key.priv);
  }
  void SetListening(std::vector<std::string_view> texts) {
    std::vector<multiaddr::Multiaddr> addrs;
    for (auto text : texts) addrs.push_back(Addr(text));
    // This copy keeps the notifiee alive during the call even if StopNotify drops the stored one
    // meanwhile.
    std::shared_ptr<network::Notifiee> notifiee;
    {
      std::lock_guard lock(mu_);
      listening_ = std::move(addrs);
      notifiee = notifiee_;
    }
    // Called without the lock, since a notifiee that reads ListenAddresses would otherwise
    // deadlock on mu_. The address is the same for every change, closings included, so a notifiee
    // has to read the new list and not rely on this argument.
    if (notifiee) notifiee->Listen(*this, Addr("/ip4/0.0.0.0/tcp/1"));
  }
  bool Registered() const {
    std::lock_guard lock(mu_);
    return notifiee_ != nullptr;
  }
  int Unregistered() const { return unregistered_; }
  int Dials() const { return dials_; }

  base::Result<void> Close() override {
    if (log) log->Add("network");
    return {};
  }
  base::Result<std::shared_ptr<network::Conn>> DialPeer(const base::Context&,
                                                        const peer::ID&) override {
    ++dials_;
    return std::unexpected(base::Error("no network"));
  }
  peer::ID LocalPeer() const override { return self_; }
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override {
    std::lock_guard lock(mu_);
    // A peerstore set by ShowPeerstore takes precedence; setting it to null brings back the
    // recording one.
    if (shown_peers_) return shown_peers_;
    return peers_;
  }
  // Shows `peers` (which wraps Recorded()) in place of the recording peerstore.
  void ShowPeerstore(std::shared_ptr<peerstore::Peerstore> peers) {
    std::lock_guard lock(mu_);
    shown_peers_ = std::move(peers);
  }
  [[nodiscard]] peerstore::testing::RecordingPeerstore& Recorded() const { return *peers_; }
  [[nodiscard]] std::shared_ptr<peerstore::testing::RecordingPeerstore> RecordedPtr() const {
    return peers_;
  }
  void SetStreamHandler(network::StreamHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Hands `s` to the registered stream handler, as an accepted stream.
  void Deliver(std::shared_ptr<network::Stream> s) {
    // Copied under the lock and called outside it, so the handler may use the network.
    // SetStreamHandler must have been called before.
    network::StreamHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    handler(std::move(s));
  }

  base::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() const override {
    return ListenAddresses();
  }
  std::vector<multiaddr::Multiaddr> ListenAddresses() const override {
    std::lock_guard lock(mu_);
    return listening_;
  }
  void Notify(std::shared_ptr<network::Notifiee> notifiee) override {
    std::lock_guard lock(mu_);
    // There is room for one notifiee; a second call replaces the first.
    notifiee_ = std::move(notifiee);
  }
  void StopNotify(const std::shared_ptr<network::Notifiee>& notifiee) override {
    std::lock_guard lock(mu_);
    // Clears the slot only for the same object, but counts the call either way.
    if (notifiee == notifiee_) notifiee_.reset();
    ++unregistered_;
  }

 private:
  // Guards the listen list, the notifiee, the handler and the shown peerstore. The counters are
  // atomic, while self_ and peers_ are not reassigned after construction.
  mutable std::mutex mu_;
  std::vector<multiaddr::Multiaddr> listening_;
  std::shared_ptr<network::Notifiee> notifiee_;
  std::atomic<int> unregistered_ = 0;
  std::atomic<int> dials_ = 0;
  network::StreamHandler handler_;
  peer::ID self_;
  std::shared_ptr<peerstore::testing::RecordingPeerstore> peers_ =
      std::make_shared<peerstore::testing::RecordingPeerstore>(pstoremem::NewPeerstore().value());
  std::shared_ptr<peerstore::Peerstore> shown_peers_;

 public:
  // Not owned: it must outlive the network's last Close. Null means that Close is not recorded.
  CallLog* log = nullptr;
};

}  // namespace p2p::basic::testing
