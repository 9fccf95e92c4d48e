// Lite agents on connections of one mux, each serving its own dialler on the one socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/eventually.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"
#include "p2p-stack/p2p/transport/webrtc/ice/agent.h"
#include "p2p-stack/p2p/transport/webrtc/ice/testing/agent_harness.h"
#include "p2p-stack/p2p/transport/webrtc/udpmux/udpmux.h"
#include "p2p-stack/p2p/transport/webrtc/ufrag.h"

namespace p2p::webrtc::udpmux {
namespace {

using namespace std::chrono_literals;
using ice::ConnectionState;
using ice::testing::DataLog;
using ice::testing::StateLog;

// An application-data record, as DTLS would carry it once connected.
base::Bytes Record(std::string_view s) {
  base::Bytes b(s.size() + 1, 23);
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

struct Side {
  StateLog states;
  DataLog data;
  std::unique_ptr<ice::Agent> agent;
};

TEST(UDPMuxAgentTest, LiteAgentsOnOneSocketServeTheirOwnDiallersOnly) {
  base::ManualClock clock;
  auto socket = ice::testing::Listen("127.0.0.1");
  auto mux = NewUDPMux(socket);
  ASSERT_TRUE(mux.has_value());
  ASSERT_TRUE((*mux)->Start().has_value());
  const base::Endpoint at = socket->LocalAddr();

  const std::vector<std::string> ufrags = {genUfrag(), genUfrag()};
  ASSERT_NE(ufrags[0], ufrags[1]);
  std::vector<Side> diallers(2), lites(2);
  for (size_t i = 0; i < 2; ++i) {
    auto d = ice::Agent::NewControlling(
        ice::testing::SameFragment(ufrags[i], clock, diallers[i].states, diallers[i].data),
        {ice::testing::Listen("127.0.0.1")}, at);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    diallers[i].agent = std::move(*d);
  }
  // The listener's part: each first check is a candidate, answered by a lite agent of its own.
  for (size_t n = 0; n < 2; ++n) {
    auto c = (*mux)->Accept(base::WithTimeout(base::Background(), 10s).first);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    const size_t i = c->Ufrag == ufrags[0] ? 0 : 1;
    ASSERT_EQ(c->Ufrag, ufrags[i]);
    ASSERT_EQ(lites[i].agent, nullptr) << "announced twice";
    auto lite = ice::Agent::NewLiteOnMux(
        ice::testing::SameFragment(c->Ufrag, clock, lites[i].states, lites[i].data), **mux);
    ASSERT_TRUE(lite.has_value()) << lite.error().Message();
    lites[i].agent = std::move(*lite);
  }
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(diallers[i].states.WaitFor(ConnectionState::kConnected)) << i;
    ASSERT_TRUE(lites[i].states.WaitFor(ConnectionState::kConnected)) << i;
    EXPECT_EQ(lites[i].agent->SelectedPair()->remote, diallers[i].agent->SelectedPair()->local);
  }

  for (size_t i = 0; i < 2; ++i) {
    const std::string tag = std::to_string(i);
    ASSERT_TRUE(diallers[i].agent->Write(Record("up" + tag)).has_value());
    ASSERT_TRUE(lites[i].agent->Write(Record("down" + tag)).has_value());
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::string tag = std::to_string(i);
    EXPECT_EQ(lites[i].data.Next(), Record("up" + tag));
    EXPECT_EQ(diallers[i].data.Next(), Record("down" + tag));
  }
  // Nothing crossed over: each side got exactly its own datagram.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lites[i].data.Next(50ms), std::nullopt);
    EXPECT_EQ(diallers[i].data.Next(50ms), std::nullopt);
  }

  // A closed lite agent takes its connection out of the mux; the other one carries on.
  lites[0].agent->Close();
  ASSERT_TRUE((*mux)->Tables().ufrags == 1);
  ASSERT_TRUE(diallers[1].agent->Write(Record("still")).has_value());
  EXPECT_EQ(lites[1].data.Next(), Record("still"));
  lites[1].agent->Close();
  EXPECT_EQ((*mux)->Tables(), TableSizes{});
  for (auto& d : diallers) d.agent->Close();
  EXPECT_TRUE((*mux)->Close().has_value());
}

}  // namespace
}  // namespace p2p::webrtc::udpmux
