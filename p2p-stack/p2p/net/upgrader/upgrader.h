#pragma once

// The connection upgrader: turns a raw stream connection into a secured, multiplexed one
// (private-network protector when a key is set, a security protocol and a multiplexer chosen by
// multistream-select or inside the security handshake), and wraps raw listeners so that their
// Accept yields upgraded connections.
// Threading: Upgrade may run on many threads at once; the upgrader holds no mutable state.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/network/pnet.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/multistream/multistream.h"

namespace p2p::upgrader {

struct StreamMuxer {
  protocol::ID ID;
  std::shared_ptr<network::Multiplexer> Muxer;
};

class upgrader;
using Option = std::function<base::Result<void>(upgrader&)>;

// Where the accept time-out and the accept back-off read time (the real clock by default).
[[nodiscard]] Option WithClock(base::Clock& clock);

// Security transports and multiplexers are preferred in the given order. No resource manager:
// the null one.
[[nodiscard]] base::Result<std::shared_ptr<upgrader>> New(
    std::vector<std::shared_ptr<network::SecureTransport>> security,
    std::vector<StreamMuxer> muxers, std::optional<network::PSK> psk,
    std::shared_ptr<network::ResourceManager> rcmgr,
    std::shared_ptr<network::ConnectionGater> gater, std::vector<Option> opts = {});

class upgrader final : public network::Upgrader, public std::enable_shared_from_this<upgrader> {
 public:
  // Owns `conn` from the call on: every failure closes it and ends `scope`.
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> Upgrade(
      const base::Context& ctx, network::Transport& transport,
      std::shared_ptr<network::RawConn> conn, network::Direction dir, const peer::ID& expected,
      std::shared_ptr<network::ConnManagementScope> scope) override;
  [[nodiscard]] std::shared_ptr<network::Listener> UpgradeListener(
      network::Transport& transport, std::shared_ptr<network::RawListener> listener) override;

 private:
  friend base::Result<std::shared_ptr<upgrader>> New(
      std::vector<std::shared_ptr<network::SecureTransport>>, std::vector<StreamMuxer>,
      std::optional<network::PSK>, std::shared_ptr<network::ResourceManager>,
      std::shared_ptr<network::ConnectionGater>, std::vector<Option>);
  friend Option WithClock(base::Clock& clock);
  friend class listener;

  upgrader() = default;

  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> upgrade(
      const base::Context& ctx, network::Transport& transport,
      std::shared_ptr<network::RawConn> raw, network::Direction dir, const peer::ID& expected,
      const std::shared_ptr<network::ConnManagementScope>& scope);
  [[nodiscard]] base::Result<std::pair<std::shared_ptr<network::SecureConn>, protocol::ID>>
  setupSecurity(const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
                const peer::ID& expected, network::Direction dir);
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureTransport>> negotiateSecurity(
      const base::Context& ctx, const std::shared_ptr<network::RawConn>& conn, bool server);
  [[nodiscard]] base::Result<std::pair<protocol::ID, std::shared_ptr<network::MuxedConn>>>
  setupMuxer(const base::Context& ctx, std::shared_ptr<network::SecureConn> conn, bool server,
             std::shared_ptr<network::PeerScope> scope);
  [[nodiscard]] base::Result<const StreamMuxer*> negotiateMuxer(network::RawConn& conn,
                                                                bool server);
  [[nodiscard]] const StreamMuxer* getMuxerByID(const protocol::ID& id) const;

  std::optional<network::PSK> psk_;
  std::shared_ptr<network::ConnectionGater> connGater_;
  std::shared_ptr<network::ResourceManager> rcmgr_;
  multistream::Muxer muxerMuxer_;
  std::vector<StreamMuxer> muxers_;
  std::vector<protocol::ID> muxerIDs_;
  std::vector<std::shared_ptr<network::SecureTransport>> security_;
  multistream::Muxer securityMuxer_;
  std::vector<protocol::ID> securityIDs_;
  base::Duration acceptTimeout_ = std::chrono::seconds(15);
  base::Clock* clock_ = &base::RealClock();
};

// The raw connection's addresses as multiaddresses: its own when it offers them, else derived
// from its socket addresses ("tcp" ones become /ip4|ip6/.../tcp/...).
[[nodiscard]] multiaddr::Multiaddr ToMultiaddr(const network::NetAddr& addr);

}  // namespace p2p::upgrader
