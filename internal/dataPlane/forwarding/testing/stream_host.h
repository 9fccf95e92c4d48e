/*
 * Lets a test see which streams the code under test opens, and with what options, without any
 * network. NewStream notes the request, then either fails or makes a PeerStream that it both
 * returns and keeps. Tests read the two lists through Opens and Streams, which copy them under the
 * same mutex that NewStream holds. Connect and Close succeed and do nothing, so closing the host
 * leaves its streams as they were.
 */
#pragma once

// A host whose NewStream hands out PeerStreams (or fails while `fail_opens` is set) and records
// how each open was asked for; everything else is empty.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/dataPlane/forwarding/testing/peer_stream.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace zerla::forwarding::testing {

class StreamHost final : public p2p::host::Host {
 public:
  // One NewStream call: the protocols offered, and whether the context allowed a limited
  // connection and for what reason.
  struct Open {
    p2p::protocol::IDs protos;
    bool allow_limited = false;
    std::string reason;
  };

  std::vector<p2p::multiaddr::Multiaddr> Addrs() const override { return {}; }
  base::Result<void> Close() override { return {}; }
  std::shared_ptr<p2p::connmgr::ConnManager> ConnManager() const override { return nullptr; }
  base::Result<void> Connect(const base::Context&, const p2p::peer::AddrInfo&) override {
    return {};
  }
  std::shared_ptr<p2p::event::Bus> EventBus() const override { return nullptr; }
  p2p::peer::ID ID() const override { return {}; }
  std::shared_ptr<p2p::host::Switch> Mux() const override { return nullptr; }
  std::shared_ptr<p2p::network::Network> Network() const override { return net; }
  base::Result<std::shared_ptr<p2p::network::Stream>> NewStream(
      const base::Context& ctx, const p2p::peer::ID& p, const p2p::protocol::IDs& protos) override {
    auto [allow, reason] = p2p::network::GetAllowLimitedConn(ctx);
    std::lock_guard lock(mu_);
    // Noted before the failure check, so refused opens are listed too: three calls with the second
    // refused give three entries in Opens and two in Streams.
    opens_.push_back({protos, allow, reason});
    if (fail_opens) return std::unexpected(base::Error("cannot open"));
    auto stream = std::make_shared<PeerStream>(p, base::Bytes{});
    // The shared reference lets a test examine the stream after the caller has let go of it.
    streams_.push_back(stream);
    return stream;
  }
  std::shared_ptr<p2p::peerstore::Peerstore> Peerstore() const override { return nullptr; }
  void RemoveStreamHandler(const p2p::protocol::ID&) override {}
  void SetStreamHandler(const p2p::protocol::ID&, p2p::network::StreamHandler) override {}
  void SetStreamHandlerMatch(const p2p::protocol::ID&, p2p::host::MatchFunc,
                             p2p::network::StreamHandler) override {}

  [[nodiscard]] std::vector<Open> Opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }
  // The list is a copy, but the streams are the live ones, so their counters go on moving.
  [[nodiscard]] std::vector<std::shared_ptr<PeerStream>> Streams() const {
    std::lock_guard lock(mu_);
    return streams_;
  }

  // Atomic, so that a test can switch it while other tasks are opening streams; it affects later
  // opens only.
  std::atomic<bool> fail_opens{false};
  // Set before use.
  std::shared_ptr<p2p::network::Network> net = std::make_shared<p2p::connmgr::testing::NoNetwork>();

 private:
  mutable std::mutex mu_;
  std::vector<Open> opens_;
  std::vector<std::shared_ptr<PeerStream>> streams_;
};

}  // namespace zerla::forwarding::testing
