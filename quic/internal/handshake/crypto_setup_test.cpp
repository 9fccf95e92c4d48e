#include "quic/internal/handshake/crypto_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {
namespace {

using protocol::EncryptionLevel;
using ::testing::HasSubstr;
using ::testing::Not;

const protocol::ConnectionID kConnID =
    protocol::ParseConnectionID(base::Bytes{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4});

wire::TransportParameters Params(protocol::ByteCount max_data) {
  wire::TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = 1 << 16;
  p.InitialMaxStreamDataBidiRemote = 1 << 16;
  p.InitialMaxStreamDataUni = 1 << 16;
  p.InitialMaxData = max_data;
  p.MaxBidiStreamNum = protocol::StreamNum{100};
  p.MaxUniStreamNum = protocol::StreamNum{100};
  p.MaxIdleTimeout = std::chrono::seconds(30);
  p.ActiveConnectionIDLimit = 4;
  p.OriginalDestinationConnectionID = kConnID;
  p.InitialSourceConnectionID = kConnID;
  return p;
}

// One side of an in-process connection with the events it reported besides CRYPTO data.
struct Side {
  utils::RTTStats rtt;
  std::unique_ptr<CryptoSetup> cs;
  std::vector<Event> events;
  std::vector<wire::TransportParameters> params;  // copies of received or restored parameters

  [[nodiscard]] bool Saw(EventKind kind) const {
    for (const Event& ev : events) {
      if (ev.Kind == kind) return true;
    }
    return false;
  }
};

// Hands every CRYPTO message `from` queued to `to`; false when there was none.
bool Deliver(Side& from, Side& to) {
  bool any = false;
  for (Event ev = from.cs->NextEvent(); ev.Kind != EventKind::EventNoEvent;
       ev = from.cs->NextEvent()) {
    if (ev.Kind == EventKind::EventWriteInitialData ||
        ev.Kind == EventKind::EventWriteHandshakeData) {
      const auto level = ev.Kind == EventKind::EventWriteInitialData ? EncryptionLevel::kInitial
                                                                     : EncryptionLevel::kHandshake;
      auto ok = to.cs->HandleMessage(ev.Data, level);
      EXPECT_TRUE(ok) << ok.error().Message();
      any = true;
      continue;
    }
    if (ev.TransportParameters != nullptr) from.params.push_back(*ev.TransportParameters);
    from.events.push_back(std::move(ev));
  }
  return any;
}

class CryptoSetupTest : public ::testing::Test {
 protected:
  struct Options {
    bool client_0rtt = true;
    bool server_0rtt = true;
    wire::TransportParameters server_params = Params(1 << 20);
  };

  // One connection of this test's configurations; with the stored session if there is one.
  void Connect(const Options& opt, bool issue_ticket = true) {
    client_ = std::make_unique<Side>();
    server_ = std::make_unique<Side>();
    auto c = NewCryptoSetupClient(kConnID, Params(1 << 20), configs_.client, opt.client_0rtt,
                                  client_->rtt, nullptr, utils::Logger(utils::LogLevel::kDebug),
                                  protocol::kVersion1, clock_);
    ASSERT_TRUE(c) << c.error().Message();
    auto s = NewCryptoSetupServer(kConnID, opt.server_params, configs_.server, opt.server_0rtt,
                                  server_->rtt, nullptr, utils::Logger(utils::LogLevel::kDebug),
                                  protocol::kVersion1, clock_);
    ASSERT_TRUE(s) << s.error().Message();
    client_->cs = std::move(*c);
    server_->cs = std::move(*s);
    log_ = Capture([&] {
      ASSERT_TRUE(client_->cs->StartHandshake(base::Background()));
      ASSERT_TRUE(server_->cs->StartHandshake(base::Background()));
      for (int round = 0; round < 10; ++round) {
        const bool a = Deliver(*client_, *server_);
        const bool b = Deliver(*server_, *client_);
        if (!a && !b) break;
      }
      if (!issue_ticket) return;
      auto ticket = server_->cs->GetSessionTicket();
      ASSERT_TRUE(ticket) << ticket.error().Message();
      if (!ticket->empty()) {
        auto ok = client_->cs->HandleMessage(*ticket, EncryptionLevel::k1RTT);
        ASSERT_TRUE(ok) << ok.error().Message();
        Deliver(*client_, *server_);
      }
    });
  }

  template <typename F>
  static std::string Capture(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

  testing::TLSTestConfigs configs_ = testing::MakeTLSTestConfigs();
  base::ManualClock clock_;
  std::unique_ptr<Side> client_;
  std::unique_ptr<Side> server_;
  std::string log_;
};

// Seals one packet with `sealer` and checks that `opener` opens it.
template <typename Sealer, typename Opener>
void ExpectInterop(Sealer* sealer, Opener* opener) {
  const base::Bytes header = {0xc0, 0, 0, 0, 1};
  const base::Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  base::Bytes sealed(payload.size() + sealer->Overhead());
  sealer->Seal(sealed, payload, 7, header);
  base::Bytes opened(payload.size());
  base::Result<std::span<uint8_t>> got = [&] {
    if constexpr (std::is_same_v<Opener, ShortHeaderOpener>) {
      return opener->Open(opened, sealed, base::Time{}, 7, protocol::KeyPhaseBit::kZero, header);
    } else {
      return opener->Open(opened, sealed, 7, header);
    }
  }();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::Bytes(got->begin(), got->end()), payload);
}

TEST_F(CryptoSetupTest, HandshakeCompletesAndKeysInteroperate) {
  Connect({});
  ASSERT_TRUE(client_->Saw(EventKind::EventHandshakeComplete));
  ASSERT_TRUE(server_->Saw(EventKind::EventHandshakeComplete));
  EXPECT_TRUE(client_->Saw(EventKind::EventReceivedReadKeys));
  ASSERT_EQ(client_->params.size(), 1u);
  ASSERT_EQ(server_->params.size(), 1u);
  EXPECT_EQ(client_->params[0].InitialMaxData, 1 << 20);
  EXPECT_EQ(server_->params[0].ActiveConnectionIDLimit, 4u);

  for (auto [from, to] :
       {std::pair{client_.get(), server_.get()}, std::pair{server_.get(), client_.get()}}) {
    auto hs_sealer = from->cs->GetHandshakeSealer();
    auto hs_opener = to->cs->GetHandshakeOpener();
    ASSERT_TRUE(hs_sealer && hs_opener);
    ExpectInterop(*hs_sealer, *hs_opener);
    auto sealer = from->cs->Get1RTTSealer();
    auto opener = to->cs->Get1RTTOpener();
    ASSERT_TRUE(sealer && opener);
    ExpectInterop(*sealer, *opener);
  }
  const ConnectionState state = client_->cs->ConnectionState();
  EXPECT_TRUE(state.HandshakeComplete);
  EXPECT_FALSE(state.DidResume);
  EXPECT_FALSE(state.Used0RTT);
  EXPECT_EQ(state.NegotiatedProtocol, "zerla-test");
  EXPECT_TRUE(configs_.client.ClientSessionCache->Get("localhost"));
  EXPECT_THAT(log_, HasSubstr("Not doing 0-RTT. Has sealer: false, has params: false"));
  EXPECT_THAT(log_, HasSubstr("Installed Handshake Write keys (using TLS_AES_"));
  EXPECT_TRUE(client_->cs->Close());
}

}  // namespace
}  // namespace quic::handshake
