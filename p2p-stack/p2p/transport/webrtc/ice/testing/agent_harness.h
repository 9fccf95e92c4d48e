#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/p2p/transport/webrtc/ice/agent.h"
#include "quic/sys_conn.h"

// What agent tests share: recorders for the callbacks, sockets, and a packet connection without
// a descriptor like the UDP mux's.
namespace p2p::webrtc::ice::testing {

// The states an agent reported, in order.
class StateLog {
 public:
  [[nodiscard]] std::function<void(ConnectionState)> Callback() {
    return [this](ConnectionState s) { (void)chan_.TryPush(s); };
  }
  // Takes reported states until `want` comes; false when it has not within `watchdog` (real).
  [[nodiscard]] bool WaitFor(ConnectionState want, base::Duration watchdog = base::seconds(10));
  // Every state taken so far, and those queued now.
  [[nodiscard]] const std::vector<ConnectionState>& Seen();

 private:
  base::Chan<ConnectionState> chan_{64};
  std::vector<ConnectionState> seen_;
};

// The datagrams an agent handed up.
class DataLog {
 public:
  [[nodiscard]] std::function<void(base::ByteSpan)> Callback() {
    return [this](base::ByteSpan d) { (void)chan_.TryPush(base::Bytes(d.begin(), d.end())); };
  }
  [[nodiscard]] std::optional<base::Bytes> Next(base::Duration watchdog = base::seconds(10));

 private:
  base::Chan<base::Bytes> chan_{64};
};

// A UDP socket on `ip`, port chosen by the system; fails the test when it cannot be opened.
[[nodiscard]] std::shared_ptr<::quic::PacketConn> Listen(std::string_view ip);

// A configuration with `ufrag` for both sides' fragments and passwords.
[[nodiscard]] AgentConfig SameFragment(std::string_view ufrag, base::Clock& clock, StateLog& states,
                                       DataLog& data);

// Wraps a socket so that it shows no descriptor, as a muxed connection does: its reader blocks
// in ReadFrom, which only Close ends.
class NoDescriptorConn final : public ::quic::PacketConn {
 public:
  explicit NoDescriptorConn(std::shared_ptr<::quic::PacketConn> inner) : inner_(std::move(inner)) {}
  base::Result<void> Close() override;
  [[nodiscard]] base::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  [[nodiscard]] base::Result<size_t> ReadFrom(std::span<uint8_t> buf,
                                              base::Endpoint& from) override;
  base::Result<void> SetReadDeadline(base::Time) override { return {}; }
  [[nodiscard]] base::Result<size_t> WriteTo(std::span<const uint8_t> b,
                                             const base::Endpoint& to) override {
    return inner_->WriteTo(b, to);
  }
  base::Result<void> SetReadBuffer(int) override { return {}; }
  base::Result<void> SetWriteBuffer(int) override { return {}; }

 private:
  std::shared_ptr<::quic::PacketConn> inner_;
  std::atomic<bool> closed_ = false;
};

}  // namespace p2p::webrtc::ice::testing
