/*
 * Builds the surroundings for the agent-to-agent tests: a plane whose node is a loopback host,
 * peers connected to it, and a log that can be searched. SetUp swaps process-wide state, the
 * logger and the run-time configuration, and TearDown restores it in an order that lets running
 * parts finish first. Peer handlers and the module run on other threads, so what they record is
 * guarded by mu_.
 */
#include "internal/dataPlane/agentToAgent/testing/agent_test.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/full_io.h"
#include "base/testing/eventually.h"
#include "internal/config/config.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"

#include "internal/dataPlane/agentToAgent/run.h"
#include "internal/dataPlane/agentToAgent/transport.h"
#include "p2p-stack/config/testing/node.h"

namespace zerla::agentToAgent::testing {

// Port 0 lets the system pick a free port, so many hosts can run side by side. A failure is
// recorded and gives null, which callers must check.
std::shared_ptr<p2p::host::Host> LoopbackHost() {
  auto host = p2p::config::testing::PlainConfig(
                  {p2p::multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()})
                  .NewNode();
  EXPECT_TRUE(host.has_value()) << host.error().Message();
  return host ? *host : nullptr;
}

void AgentTest::SetUp() {
  PlaneTest::SetUp();
  runtime_config_ = config::RuntimeConfig();
  auto capture = std::make_unique<logger::testing::CaptureOutput>();
  // The logger takes ownership of the capture; this raw pointer is valid only until TearDown puts
  // the previous logger back.
  log_ = capture.get();
  previous_log_ = logger::Current();
  logger::SetCurrent(std::make_shared<logger::Logger>(
      std::move(capture), logger::Level::kDebug,
      std::make_unique<logger::SyslogFormatter>("ZerlaAgent", nullptr)));
  MakePlane();
  plane_->Host = LoopbackHost();
  ASSERT_NE(plane_->Host, nullptr);
  plane_->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = std::string(kTunnelAddress); });
}

void AgentTest::TearDown() {
  // The module goes first, as it runs on plane_ and its host; its end is waited for before either
  // is closed.
  module_.reset();
  for (const auto& host : hosts_) (void)host->Close();
  // Host is null when SetUp stopped at its assertion, and TearDown still runs then.
  if (plane_ && plane_->Host) (void)plane_->Host->Close();
  (void)config::UpdateZerlaAgentCfg(runtime_config_);
  PlaneTest::TearDown();
  logger::SetCurrent(previous_log_);  // frees log_
}

std::shared_ptr<p2p::host::Host> AgentTest::PeerHost() {
  auto host = LoopbackHost();
  if (!host) return nullptr;
  hosts_.push_back(host);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
  // The peer dials the plane's node, so both sides know each other afterwards. A failed connection
  // fails the test but still returns the host.
  auto connected = host->Connect(
      ctx, {.ID = plane_->Host->ID(), .Addrs = plane_->Host->Network()->ListenAddresses()});
  cancel();
  EXPECT_TRUE(connected.has_value()) << connected.error().Message();
  return host;
}

std::shared_ptr<p2p::host::Host> AgentTest::AnsweringPeer(
    std::function<std::string(const std::string&)> answer) {
  auto peer = PeerHost();
  if (!peer) return nullptr;
  peer->SetStreamHandler(
      std::string(kProtocol), [this, answer](std::shared_ptr<p2p::network::Stream> s) {
        // This Node has the default real clock, so advancing the test's manual clock does not end
        // the peer's read.
        const std::string request = base::AsString(ReadMessage({.host = *plane_->Host}, s).bytes);
        {
          // The lock is released before answer runs, so an answer may call Requests() itself.
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        (void)base::WriteFull(*s, base::AsSpan(answer(request)));
        (void)s->CloseWrite();
        (void)s->Close();
      });
  return peer;
}

std::vector<std::string> AgentTest::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void AgentTest::Join(const p2p::host::Host& peer, std::string_view status) {
  const std::string id = peer.ID().String();
  // The address follows the number of peers made so far: after the first PeerHost it is
  // 10.99.0.11. Joining each peer right after making it gives each its own address.
  plane_->RevLookup.Store(id, fmt::format("10.99.0.{}", 10 + hosts_.size()));
  plane_->LinkStatus.Store(id, forwarding::LinkStatus{.Status = std::string(status)});
}

ModuleParts AgentTest::Parts() {
  return {
      .exchange = [exchange = exchange_](forwarding::DataPlane&) { return exchange; },
      .exit_node =
          [this](bool enable, std::string_view address) {
            std::lock_guard lock(mu_);
            masquerade_.push_back(fmt::format("{} {}", enable ? "on" : "off", address));
          },
  };
}

void AgentTest::StartModule(ModuleParts parts) {
  module_ = std::make_unique<base::Task>(
      [this, parts](const base::Context& ctx) { RunAgentToAgent(*plane_, ctx, parts); });
  // Without a tunnel address no handler is awaited, as the wait below would only time out.
  if (plane_->Cfg.load()->IpAddr.empty()) return;
  EXPECT_TRUE(base::testing::Eventually([&] {
    const auto protocols = plane_->Host->Mux()->Protocols();
    return std::ranges::find(protocols, std::string(kProtocol)) != protocols.end();
  })) << "the handler is registered";
}

void AgentTest::StopModule() { module_.reset(); }

std::vector<std::string> AgentTest::Masquerade() const {
  std::lock_guard lock(mu_);
  return masquerade_;
}

std::vector<std::string> AgentTest::LogLines(std::string_view text) const {
  std::vector<std::string> out;
  for (const std::string& line : log_->Lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace zerla::agentToAgent::testing
