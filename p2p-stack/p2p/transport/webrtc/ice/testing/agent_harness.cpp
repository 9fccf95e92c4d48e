/*
 * Gives agent tests blocking access to what an agent reports through callbacks, and the sockets
 * and configuration to run one. The callbacks push into channels and the waiting methods pop from
 * them under a real-time limit, so a silent agent ends a wait instead of hanging the test.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/testing/agent_harness.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"

namespace p2p::webrtc::ice::testing {

bool StateLog::WaitFor(ConnectionState want, base::Duration watchdog) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), watchdog);
  for (;;) {
    auto s = chan_.Pop(ctx);
    if (!s) {
      cancel();
      return false;
    }
    // Skipped states are recorded but consumed, so a later wait cannot find them again.
    seen_.push_back(*s);
    if (*s == want) {
      cancel();
      return true;
    }
  }
}

const std::vector<ConnectionState>& StateLog::Seen() {
  while (auto s = chan_.TryPop()) seen_.push_back(*s);
  return seen_;
}

std::optional<base::Bytes> DataLog::Next(base::Duration watchdog) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), watchdog);
  auto d = chan_.Pop(ctx);
  cancel();
  if (!d) return std::nullopt;
  return std::move(*d);
}

std::shared_ptr<::quic::PacketConn> Listen(std::string_view ip) {
  auto local = base::Endpoint::FromIP(ip, 0);
  EXPECT_TRUE(local.has_value()) << ip;
  auto conn = quicreuse::defaultListenUDP(local->Family() == AF_INET ? "udp4" : "udp6", *local);
  EXPECT_TRUE(conn.has_value()) << conn.error().Message();
  return conn ? *conn : nullptr;
}

// The configuration keeps the clock's address and callbacks that point into both logs, so all
// three must outlive the agent.
AgentConfig SameFragment(std::string_view ufrag, base::Clock& clock, StateLog& states,
                         DataLog& data) {
  const Credentials creds{.ufrag = std::string(ufrag), .pwd = std::string(ufrag)};
  return AgentConfig{.local = creds,
                     .remote = creds,
                     .timeouts = {},
                     .clock = &clock,
                     .on_state = states.Callback(),
                     .on_data = data.Callback()};
}

base::Result<void> NoDescriptorConn::Close() {
  // Set before the deadline, so that the reader it wakes finds the flag. The inner socket itself
  // is not closed here.
  closed_ = true;
  (void)inner_->SetReadDeadline(base::Time{});
  return {};
}

base::Result<size_t> NoDescriptorConn::ReadFrom(std::span<uint8_t> buf, base::Endpoint& from) {
  for (;;) {
    if (closed_) return std::unexpected(base::Error("closed"));
    auto n = inner_->ReadFrom(buf, from);
    // An expired deadline only leads back to the flag; other errors and data go to the caller.
    if (n || !n.error().Is(base::kDeadlineExceeded)) return n;
  }
}

}  // namespace p2p::webrtc::ice::testing
