#pragma once

// Test doubles for hole punching: a host that forwards to a real one and records the streams it
// opens and its connects (and may refuse those), and an event tracer that keeps the events.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/select.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/forwarding_stream.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"

namespace p2p::holepunch::testing {

struct ConnectCall {
  peer::AddrInfo info;
  bool simultaneous = false;
  bool is_client = false;
  std::string simReason;
  bool forceDirect = false;
  base::Time at;
};

// A stream whose every write waits `delay` of real time first, so the exchange measures a round
// trip of at least that; it keeps when each write returned.
class DelayingStream final : public network::ForwardingStream {
 public:
  DelayingStream(std::shared_ptr<network::Stream> inner, base::Duration delay)
      : ForwardingStream(std::move(inner)), delay_(delay) {}
  [[nodiscard]] std::vector<base::Time> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    base::Select().OnDeadline(base::RealClock().Now() + delay_, [] {}).Wait();
    auto n = inner().Write(data);
    std::lock_guard lock(mu_);
    writes_.push_back(base::RealClock().Now());
    return n;
  }

 private:
  base::Duration delay_;
  mutable std::mutex mu_;
  std::vector<base::Time> writes_;
};

class RecordingHost final : public host::Host {
 public:
  explicit RecordingHost(std::shared_ptr<host::Host> inner) : inner_(std::move(inner)) {}

  // Simultaneous connects fail with "punch refused" instead of reaching the network; with
  // `after_connecting`, they reach it and connect, and fail all the same: a connection that came
  // up while its dial was being given up.
  void RefusePunches(bool refuse, bool after_connecting = false) {
    std::lock_guard lock(mu_);
    refusePunches_ = refuse;
    refuseAfterConnecting_ = after_connecting;
  }
  // Streams this host opens from now on delay their writes by `delay`.
  void DelayStreams(base::Duration delay) {
    std::lock_guard lock(mu_);
    streamDelay_ = delay;
  }
  [[nodiscard]] std::vector<std::shared_ptr<DelayingStream>> DelayedStreams() const {
    std::lock_guard lock(mu_);
    return delayed_;
  }
  [[nodiscard]] std::vector<ConnectCall> Connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }
  // The protocols asked for by every stream this host was asked to open, in order.
  [[nodiscard]] std::vector<protocol::IDs> Streams() const {
    std::lock_guard lock(mu_);
    return streams_;
  }

  base::Result<void> Connect(const base::Context& ctx, const peer::AddrInfo& info) override {
    auto [sim, is_client, reason] = network::GetSimultaneousConnect(ctx);
    bool refuse = false;
    bool after_connecting = false;
    {
      std::lock_guard lock(mu_);
      connects_.push_back({.info = info,
                           .simultaneous = sim,
                           .is_client = is_client,
                           .simReason = reason,
                           .forceDirect = network::GetForceDirectDial(ctx).first,
                           .at = base::RealClock().Now()});
      refuse = refusePunches_ && sim;
      after_connecting = refuseAfterConnecting_;
    }
    if (refuse && after_connecting) std::ignore = inner_->Connect(ctx, info);
    if (refuse) return std::unexpected(base::Error("punch refused"));
    return inner_->Connect(ctx, info);
  }
  std::vector<multiaddr::Multiaddr> Addrs() const override { return inner_->Addrs(); }
  base::Result<void> Close() override { return inner_->Close(); }
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override {
    return inner_->ConnManager();
  }
  std::shared_ptr<event::Bus> EventBus() const override { return inner_->EventBus(); }
  peer::ID ID() const override { return inner_->ID(); }
  std::shared_ptr<host::Switch> Mux() const override { return inner_->Mux(); }
  std::shared_ptr<network::Network> Network() const override { return inner_->Network(); }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx,
                                                           const peer::ID& p,
                                                           const protocol::IDs& protos) override {
    {
      std::lock_guard lock(mu_);
      streams_.push_back(protos);
    }
    auto s = inner_->NewStream(ctx, p, protos);
    std::lock_guard lock(mu_);
    if (!s || streamDelay_ == base::Duration{}) return s;
    auto delayed = std::make_shared<DelayingStream>(*s, streamDelay_);
    delayed_.push_back(delayed);
    return delayed;
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return inner_->Peerstore(); }
  void RemoveStreamHandler(const protocol::ID& proto) override {
    inner_->RemoveStreamHandler(proto);
  }
  void SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) override {
    inner_->SetStreamHandler(proto, std::move(handler));
  }
  void SetStreamHandlerMatch(const protocol::ID& proto, host::MatchFunc match,
                             network::StreamHandler handler) override {
    inner_->SetStreamHandlerMatch(proto, std::move(match), std::move(handler));
  }

 private:
  std::shared_ptr<host::Host> inner_;
  mutable std::mutex mu_;
  bool refusePunches_ = false;
  bool refuseAfterConnecting_ = false;
  base::Duration streamDelay_{};
  std::vector<std::shared_ptr<DelayingStream>> delayed_;
  std::vector<ConnectCall> connects_;
  std::vector<protocol::IDs> streams_;
};

class RecordingTracer final : public EventTracer {
 public:
  void Trace(const Event& evt) override {
    std::lock_guard lock(mu_);
    events_.push_back(evt);
  }
  [[nodiscard]] std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events' types in order.
  [[nodiscard]] std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) out.push_back(e.Type);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

struct FinishedCall {
  std::string side;
  int attempts = 0;
  bool connected = false;
};

class RecordingMetrics final : public MetricsTracer {
 public:
  void DirectDialFinished(bool /*success*/) override {}
  void HolePunchFinished(const std::string& side, int num_attempts,
                         const std::vector<multiaddr::Multiaddr>& /*remote_addrs*/,
                         const std::vector<multiaddr::Multiaddr>& /*local_addrs*/,
                         const std::shared_ptr<network::Conn>& conn) override {
    std::lock_guard lock(mu_);
    finished_.push_back({side, num_attempts, conn != nullptr});
  }
  [[nodiscard]] std::vector<FinishedCall> Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FinishedCall> finished_;
};

}  // namespace p2p::holepunch::testing
