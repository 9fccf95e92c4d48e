#pragma once

// A scriptable dialing transport for dial-path tests. It dials nothing for real: every dial is
// recorded with the clock's time and answered from a table (fail, or connect to a given peer),
// or held until the test releases it with an outcome. A held dial can first report handshake
// progress on the worker's update channel.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/net/swarm/testing/fake_conn.h"

namespace p2p::swarm::testing {

struct DialOutcome {
  // A connection authenticated as this peer; without one, the dial fails with `err`.
  std::optional<peer::ID> peer;
  std::string err = "dial failed";
  // Only report handshake progress; the dial then waits for its next outcome. A second report
  // follows, for `syncAddr` when set (else for the same address): its hand-over completes only
  // once the worker has handled the first. A second report about a private address changes
  // nothing, whenever it is handled.
  bool progress = false;
  std::optional<std::string> syncAddr;
  // The connection is closed before it is handed out.
  bool closed = false;

  static DialOutcome Fail(std::string err) {
    DialOutcome o;
    o.err = std::move(err);
    return o;
  }
  static DialOutcome Connect(peer::ID p, bool closed = false) {
    DialOutcome o;
    o.peer = std::move(p);
    o.closed = closed;
    return o;
  }
  static DialOutcome Progress(std::optional<std::string> sync_addr = std::nullopt) {
    DialOutcome o;
    o.progress = true;
    o.syncAddr = std::move(sync_addr);
    return o;
  }
};

struct DialRecord {
  std::string addr;
  base::Time at;
};

// Outlives the swarm that uses it: its connections point back at it without owning it.
class DialTransport : public network::Transport {
 public:
  // Dials addresses that carry one of `codes`; registers under the first of them.
  DialTransport(base::Clock& clock, std::vector<int> codes, bool proxy = false)
      : clock_(clock), codes_(std::move(codes)), proxy_(proxy) {}

  // Dials of `addr` (text) are answered at once with `o` from now on.
  void Answer(const std::string& addr, DialOutcome o);
  // Hands the next outcome to a held dial of `addr`.
  void Release(const std::string& addr, DialOutcome o);
  // Blocks until `n` dials were made, or `watchdog` of real time passed (false).
  [[nodiscard]] bool AwaitDials(size_t n, base::Duration watchdog) const;
  // Blocks until `n` progress reports were taken by the dial worker and handled.
  [[nodiscard]] bool AwaitProgress(int n, base::Duration watchdog) const;
  [[nodiscard]] std::vector<DialRecord> Dials() const;
  [[nodiscard]] std::vector<std::shared_ptr<FakeConn>> Conns() const;

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  base::Result<std::shared_ptr<network::CapableConn>> Dial(const base::Context& ctx,
                                                           const multiaddr::Multiaddr& addr,
                                                           const peer::ID& /*peer*/) override {
    return dial(ctx, addr, nullptr);
  }
  base::Result<std::shared_ptr<network::Listener>> Listen(const multiaddr::Multiaddr&) override {
    return std::unexpected(base::Error("dial transport does not listen"));
  }
  std::vector<int> Protocols() const override { return {codes_.front()}; }
  bool Proxy() const override { return proxy_; }

 protected:
  base::Result<std::shared_ptr<network::CapableConn>> dial(
      const base::Context& ctx, const multiaddr::Multiaddr& addr,
      base::Chan<network::DialUpdate>* updates);

 private:
  base::Chan<DialOutcome>& held(const std::string& addr);

  base::Clock& clock_;
  const std::vector<int> codes_;
  const bool proxy_;
  mutable base::Mutex mu_;
  mutable std::condition_variable dialled_;
  std::map<std::string, DialOutcome> answers_;
  std::map<std::string, std::unique_ptr<base::Chan<DialOutcome>>> held_;
  std::vector<DialRecord> dials_;
  int progressed_ = 0;
  std::vector<std::shared_ptr<FakeConn>> conns_;
};

// The same transport, reporting through the worker's update channel.
class DialUpdaterTransport final : public DialTransport, public network::DialUpdater {
 public:
  using DialTransport::DialTransport;
  base::Result<std::shared_ptr<network::CapableConn>> DialWithUpdates(
      const base::Context& ctx, const multiaddr::Multiaddr& addr, const peer::ID&,
      base::Chan<network::DialUpdate>& updates) override {
    return dial(ctx, addr, &updates);
  }
};

}  // namespace p2p::swarm::testing
