#pragma once

// A data plane on a manual clock whose node is a config-built host on loopback, with the
// agent-to-agent module run over a stand-in exchange, neighbours that are hosts of their own,
// and the log kept for reading.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "internal/dataPlane/agentToAgent/run.h"
#include "internal/dataPlane/agentToAgent/testing/stand_in_exchange.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/logger/testing/capture_output.h"
#include "model/configModel/config.h"
#include "p2p-stack/core/host/host.h"

namespace zerla::agentToAgent::testing {

inline constexpr std::string_view kTunnelAddress = "10.99.0.1/24";

// A node on loopback TCP, listening.
[[nodiscard]] std::shared_ptr<p2p::host::Host> LoopbackHost();

class AgentTest : public forwarding::testing::PlaneTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new host connected to the plane's node; closed by TearDown.
  [[nodiscard]] std::shared_ptr<p2p::host::Host> PeerHost();
  // A new host as PeerHost that reads each request and answers `answer(request text)`; the
  // requests' texts go to Requests().
  [[nodiscard]] std::shared_ptr<p2p::host::Host> AnsweringPeer(
      std::function<std::string(const std::string&)> answer);
  [[nodiscard]] std::vector<std::string> Requests() const;
  // Files `peer` as joined (RevLookup) with a link of `status`.
  void Join(const p2p::host::Host& peer, std::string_view status);
  [[nodiscard]] std::string OwnId() const { return plane_->Host->ID().String(); }

  // Runs the module over exchange_ on a task of its own; its masquerade switches go to
  // Masquerade(). With a tunnel address, returns once the handler is registered.
  void StartModule() { StartModule(Parts()); }
  void StartModule(ModuleParts parts);
  // The module's parts over exchange_, recording the masquerade.
  [[nodiscard]] ModuleParts Parts();
  // Ends the module's context and waits for it.
  void StopModule();
  // "on <address>" / "off <address>", in order.
  [[nodiscard]] std::vector<std::string> Masquerade() const;
  // The log lines so far that contain `text`.
  [[nodiscard]] std::vector<std::string> LogLines(std::string_view text) const;

  std::shared_ptr<StandInExchange> exchange_ = std::make_shared<StandInExchange>();
  std::unique_ptr<base::Task> module_;

 private:
  std::vector<std::shared_ptr<p2p::host::Host>> hosts_;
  mutable base::Mutex mu_;
  std::vector<std::string> masquerade_;
  std::vector<std::string> requests_;
  logger::testing::CaptureOutput* log_ = nullptr;
  std::shared_ptr<logger::Logger> previous_log_;
  // Renames change the process's run-time configuration: other tests find it as it was.
  configModel::ConfigOutput runtime_config_;
};

}  // namespace zerla::agentToAgent::testing
