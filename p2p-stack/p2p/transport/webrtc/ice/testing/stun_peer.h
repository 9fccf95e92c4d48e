#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/p2p/transport/webrtc/ice/checks.h"
#include "p2p-stack/p2p/transport/webrtc/ice/stun.h"
#include "quic/sys_conn.h"

// A bare UDP socket that speaks STUN by hand: the other side of an agent under test, which a
// test can make answer late, wrongly or not at all. Used from the test's thread only.
namespace p2p::webrtc::ice::testing {

struct Received {
  base::Bytes bytes;
  base::Endpoint from;
  // Set when the datagram decodes as STUN.
  std::optional<Message> stun;
};

class StunPeer {
 public:
  // Binds a socket on `ip`, port chosen by the system.
  [[nodiscard]] static base::Result<StunPeer> Open(std::string_view ip);

  [[nodiscard]] base::Endpoint Addr() const { return conn_->LocalAddr(); }
  // The next datagram, waiting up to `watchdog` of real time for it.
  [[nodiscard]] std::optional<Received> Receive(base::Duration watchdog = base::seconds(5));
  // A datagram already queued, without waiting: on loopback a send has arrived by the time it
  // returned, so this tells what an agent sent during a clock advance.
  [[nodiscard]] std::optional<Received> Poll();
  // The next binding request, skipping whatever else arrives.
  [[nodiscard]] std::optional<Received> ReceiveRequest(base::Duration watchdog = base::seconds(5));
  void Send(base::ByteSpan datagram, const base::Endpoint& to);
  // Answers `request` with success under `pwd`, reporting `mapped` (its source by default).
  void Answer(const Received& request, std::string_view pwd,
              std::optional<base::Endpoint> mapped = std::nullopt);
  // Sends a check; returns its transaction ID.
  TransactionId SendCheck(const base::Endpoint& to, const CheckParams& params);

 private:
  explicit StunPeer(std::shared_ptr<::quic::PacketConn> conn) : conn_(std::move(conn)) {}
  std::optional<Received> ReadUntil(base::Time deadline);

  std::shared_ptr<::quic::PacketConn> conn_;
};

}  // namespace p2p::webrtc::ice::testing
