#pragma once

// The raw connection of a circuit: the bytes of a hop stream (dialled) or stop stream (accepted)
// after the relay exchange, with the addresses and limits the upgrader and the swarm read.
// Threading: as the carrying stream (one reader, one writer); Close may come from any thread.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::client {

class Client;

// The network name of a relayed endpoint's address.
inline constexpr std::string_view kNetAddrNetwork = "libp2p-circuit-relay";
// Keys of ConnStats::Stats::Extra on a limited circuit: the relay's time limit (base::Duration)
// and data limit (uint64_t bytes).
inline constexpr std::string_view statLimitDuration = "relay-limit-duration";
inline constexpr std::string_view statLimitData = "relay-limit-data";

// "/p2p-circuit".
[[nodiscard]] const multiaddr::Multiaddr& CircuitAddr();

// "relay[<remote>-<relay>]" on the relay network.
[[nodiscard]] network::NetAddr NetAddr(std::string_view relay, std::string_view remote);

// Limited with both extras when the relay sent a limit; empty otherwise.
[[nodiscard]] network::ConnStats StatFromLimit(const ::circuit::pb::Limit* limit);

class Conn final : public network::RawConn,
                   public network::ConnMultiaddrs,
                   public network::ConnStat {
 public:
  // `client` counts the connection over its relay. It is held weakly: the swarm may keep an
  // ended task that holds the connection for as long as the swarm lives, and the client holds
  // the host that holds the swarm. Without the client there is nothing left to count.
  Conn(std::shared_ptr<network::Stream> stream, peer::AddrInfo remote, network::ConnStats stat,
       std::weak_ptr<Client> client);

  // Untags the relay when this connection was tagged (once), then resets the stream.
  base::Result<void> Close() override;
  // The connection to the relay's local address, its IP and TCP/UDP part as a socket address;
  // logged and empty when there is none.
  [[nodiscard]] network::NetAddr LocalAddr() const override;
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return stream_->Read(buf);
  }
  // The relay's and the far peer's IDs.
  [[nodiscard]] network::NetAddr RemoteAddr() const override;
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return stream_->SetDeadline(t);
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return stream_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return stream_->SetWriteDeadline(t);
  }
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override {
    return stream_->Write(data);
  }

  [[nodiscard]] multiaddr::Multiaddr LocalMultiaddr() const override;
  // The relay connection's remote address, "/p2p/<relay>", then "/p2p-circuit".
  [[nodiscard]] multiaddr::Multiaddr RemoteMultiaddr() const override;
  [[nodiscard]] network::ConnStats Stat() const override { return stat_; }

  [[nodiscard]] const peer::AddrInfo& Remote() const { return remote_; }
  // The relay: the far end of the carrying stream's connection.
  [[nodiscard]] peer::ID Relay() const;
  [[nodiscard]] network::Stream& Stream() const { return *stream_; }
  // Counts this connection over its relay, once; Close takes it back.
  void TagHop();

 private:
  const std::shared_ptr<network::Stream> stream_;
  const peer::AddrInfo remote_;
  const network::ConnStats stat_;
  const std::weak_ptr<Client> client_;
  std::atomic<bool> tagged_ = false;
};

}  // namespace p2p::client
