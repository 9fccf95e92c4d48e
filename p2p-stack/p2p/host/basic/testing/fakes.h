#pragma once

// Fakes of what the host holds through interfaces: the NAT manager, identify, AutoNAT v1 and v2,
// hole punching, the relay manager and a WebTransport-like listening transport. Each records its
// Close into a CallLog when one is given.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/event.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/basic/natmgr.h"
#include "p2p-stack/p2p/host/basic/services.h"
#include "p2p-stack/p2p/host/basic/testing/listen_network.h"

namespace p2p::basic::testing {

class FakeNATManager final : public NATManager {
 public:
  explicit FakeNATManager(CallLog* log = nullptr) : log_(log) {}
  base::Result<void> Close() override {
    if (log_) log_->Add("natmgr");
    return {};
  }
  std::optional<multiaddr::Multiaddr> GetMapping(const multiaddr::Multiaddr& addr) override {
    std::lock_guard lock(mu_);
    auto it = mappings.find(addr.String());
    if (it == mappings.end()) return std::nullopt;
    return Addr(it->second);
  }
  bool HasDiscoveredNAT() override { return true; }

  std::mutex mu_;
  // Listen address text to mapped address text.
  std::map<std::string, std::string> mappings;

 private:
  CallLog* log_;
};

// Identification ends at once; the observed addresses are what the test sets.
class FakeIDService final : public identify::IDService {
 public:
  explicit FakeIDService(CallLog* log = nullptr) : log_(log) { done_->Fire(); }
  base::Result<void> Close() override {
    if (log_) log_->Add("identify");
    return {};
  }
  void IdentifyConn(const std::shared_ptr<network::Conn>&) override {}
  std::shared_ptr<const base::Event> IdentifyWait(const std::shared_ptr<network::Conn>&) override {
    return done_;
  }
  std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr& local) override {
    std::lock_guard lock(mu_);
    auto it = observedFor.find(local.String());
    if (it == observedFor.end()) return {};
    std::vector<multiaddr::Multiaddr> out;
    for (const auto& text : it->second) out.push_back(Addr(text));
    return out;
  }
  std::vector<multiaddr::Multiaddr> OwnObservedAddrs() override {
    ++own_calls;
    std::lock_guard lock(mu_);
    std::vector<multiaddr::Multiaddr> out;
    for (const auto& text : own) out.push_back(Addr(text));
    return out;
  }
  void Start() override {
    if (log_) log_->Add("identify start");
  }

  std::mutex mu_;
  // Local address text to the texts of the addresses observed for it.
  std::map<std::string, std::vector<std::string>> observedFor;
  std::vector<std::string> own;
  // One per AllAddrs without a gateway: a test's count of the address loop's passes.
  std::atomic<int> own_calls = 0;

 private:
  CallLog* log_;
  std::shared_ptr<base::Event> done_ = std::make_shared<base::Event>();
};

class FakeAutoNAT final : public AutoNAT {
 public:
  FakeAutoNAT(network::Reachability status, CallLog* log = nullptr) : status_(status), log_(log) {}
  base::Result<void> Close() override {
    if (log_) log_->Add("autonat");
    return {};
  }
  network::Reachability Status() const override { return status_; }

 private:
  network::Reachability status_;
  CallLog* log_;
};

// Hole punching and the relay manager: Close is all the host calls.
template <typename Service>
class FakeClosable final : public Service {
 public:
  FakeClosable(std::string name, CallLog* log) : name_(std::move(name)), log_(log) {}
  base::Result<void> Close() override {
    log_->Add(name_);
    return {};
  }

 private:
  std::string name_;
  CallLog* log_;
};
using FakeHolePunch = FakeClosable<HolePunchService>;
using FakeRelayManager = FakeClosable<RelayManager>;

class FakeAutoNATv2 final : public AutoNATv2 {
 public:
  FakeAutoNATv2(CallLog* log, base::Result<void> start = {})
      : log_(log), start_(std::move(start)) {}
  base::Result<void> Start() override {
    log_->Add("autonatv2 start");
    return start_;
  }
  void Close() override { log_->Add("autonatv2"); }

 private:
  CallLog* log_;
  base::Result<void> start_;
};

// Listens on nothing; adds two certificate hashes to WebTransport addresses and has none for
// WebRTC-direct ones.
class FakeCertTransport final : public network::Transport, public CertHashAdder {
 public:
  static constexpr const char* kHashes =
      "/certhash/uEiAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
      "/certhash/uEiABAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ";

  bool CanDial(const multiaddr::Multiaddr&) const override { return false; }
  base::Result<std::shared_ptr<network::CapableConn>> Dial(const base::Context&,
                                                           const multiaddr::Multiaddr&,
                                                           const peer::ID&) override {
    return std::unexpected(base::Error("no dialing"));
  }
  base::Result<std::shared_ptr<network::Listener>> Listen(const multiaddr::Multiaddr&) override {
    return std::unexpected(base::Error("no listening"));
  }
  std::vector<int> Protocols() const override {
    return {multiaddr::kWebTransport, multiaddr::kWebRtcDirect};
  }
  bool Proxy() const override { return false; }
  std::pair<multiaddr::Multiaddr, bool> AddCertHashes(const multiaddr::Multiaddr& a) override {
    if (!a.HasProtocol(multiaddr::kWebTransport)) return {a, false};
    return {a.Encapsulate(Addr(kHashes)), true};
  }
};

}  // namespace p2p::basic::testing
