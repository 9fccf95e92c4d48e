/*
 * Gives discovery tests a host with chosen addresses and a notifee that logs found peers under one
 * mutex. Each report wakes the tests waiting for it, and a test can hold the reporting calls open
 * to see what happens before they return.
 */
#include "p2p-stack/p2p/discovery/mdns/testing/fake_host.h"

#include <algorithm>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::mdns::testing {

std::shared_ptr<FakeHost> FakeHost::Make(const std::vector<std::string>& addrs) {
  std::vector<multiaddr::Multiaddr> parsed;
  for (const std::string& text : addrs) parsed.push_back(multiaddr::Multiaddr::Parse(text).value());
  auto key = crypto::GenerateEd25519Key(crypto::SecureRandom).value();
  return std::make_shared<FakeHost>(
      peer::IDFromPrivateKey(*key.priv).value(),
      std::make_shared<connmgr::testing::NoNetwork>(std::move(parsed)));
}

void RecordingNotifee::HandlePeerFound(peer::AddrInfo info) {
  std::unique_lock lock(mu_);
  ++in_flight_;
  // Recorded before the wait, so WaitFor, Found and Saw see the peer even while its call is held;
  // the wait gives up the mutex meanwhile.
  found_.push_back(std::move(info));
  changed_.notify_all();
  changed_.wait(lock, [&] { return !held_; });
  --in_flight_;
}

void RecordingNotifee::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void RecordingNotifee::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  // Held calls and WaitFor share this condition variable with different predicates, so waking just
  // one could pick a thread that cannot go on.
  changed_.notify_all();
}

int RecordingNotifee::InFlight() {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool RecordingNotifee::WaitFor(const std::function<bool(const std::vector<peer::AddrInfo>&)>& done,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // `done` runs with the mutex held, so it must not call Found or Saw; on timeout the result is
  // its last answer.
  return changed_.wait_for(lock, timeout, [&] { return done(found_); });
}

std::vector<peer::AddrInfo> RecordingNotifee::Found() {
  std::lock_guard lock(mu_);
  return found_;
}

bool RecordingNotifee::Saw(const peer::ID& id) {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(found_, [&](const peer::AddrInfo& info) { return info.ID == id; });
}

}  // namespace p2p::mdns::testing
