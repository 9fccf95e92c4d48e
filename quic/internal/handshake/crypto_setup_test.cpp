/*
 * Runs a client and a server handshake driver against each other in one process and checks the
 * keys, events, errors and log lines they yield. The fixture builds both drivers from one set of
 * TLS configurations, moves CRYPTO data between them until neither has more, then hands the
 * server's session ticket to the client. Those configurations outlive each pair of drivers, so a
 * second connection in the same test resumes the first and can try 0-RTT. Many tests steer that
 * second connection by editing a configuration, the stored session or the server's record of the
 * ticket in between. Driver logs are captured from stderr, because several outcomes are told apart
 * by their log line.
 */
#include "quic/internal/handshake/crypto_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/session_ticket.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/internal/handshake/tls_messages.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"
#include "quic/udp_socket.h"

namespace quic::handshake {
namespace {

using protocol::EncryptionLevel;
using ::testing::HasSubstr;
using ::testing::Not;

// Both drivers must be given the same ID: Initial keys are derived from it, so different IDs would
// leave the two ends unable to open each other's Initial packets.
const protocol::ConnectionID kConnID =
    protocol::ParseConnectionID(base::Bytes{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4});

// The two endpoints differ in address family and port, so a callback that was shown them swapped
// would fail the string comparisons.
const base::Endpoint kLocal = *base::Endpoint::FromIP("127.0.0.1", 4433);
const base::Endpoint kRemote = *base::Endpoint::FromIP("::1", 50000);

// Only the connection-wide data limit varies between callers. The 0-RTT tests lower it from 1 <<
// 20 (1048576) to 1 << 19 (524288) to make a remembered limit shrink.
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
  // Declared before `cs` because members are destroyed in reverse order and the driver needs its
  // RTT statistics for as long as it lives.
  utils::RTTStats rtt;
  std::unique_ptr<CryptoSetup> cs;
  std::vector<Event> events;
  std::vector<wire::TransportParameters> params;  // copies of received or restored parameters

  // Finds only events that Deliver recorded. CRYPTO data events are never stored there, and events
  // a test takes from NextEvent itself are missing too.
  [[nodiscard]] bool Saw(EventKind kind) const {
    for (const Event& ev : events) {
      if (ev.Kind == kind) return true;
    }
    return false;
  }
};

// Hands every CRYPTO message `from` queued to `to`; false when there was none.
bool Deliver(Side& from, Side& to) {
  // Stays false when `from` had only other events, although those are still drained and recorded.
  // Whatever `to` produces in response waits in its own queue until a call in the other direction.
  bool any = false;
  for (Event ev = from.cs->NextEvent(); ev.Kind != EventKind::EventNoEvent;
       ev = from.cs->NextEvent()) {
    if (ev.Kind == EventKind::EventWriteInitialData ||
        ev.Kind == EventKind::EventWriteHandshakeData) {
      const auto level = ev.Kind == EventKind::EventWriteInitialData ? EncryptionLevel::kInitial
                                                                     : EncryptionLevel::kHandshake;
      auto ok = to.cs->HandleMessage(ev.Data, level);
      // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
      EXPECT_TRUE(ok) << ok.error().Message();
      any = true;
      continue;
    }
    // The event's pointer leads into the driver, so the values are copied to remain readable
    // independently of it.
    if (ev.TransportParameters != nullptr) from.params.push_back(*ev.TransportParameters);
    from.events.push_back(std::move(ev));
  }
  return any;
}

// GoogleTest builds a new fixture for each test, so sessions and tickets carry over between
// connections within a test but not between tests. Replacing `configs_` inside a test has the same
// effect as starting afresh.
class CryptoSetupTest : public ::testing::Test {
 protected:
  struct Options {
    bool client_0rtt = true;
    bool server_0rtt = true;
    wire::TransportParameters server_params = Params(1 << 20);
    protocol::Version version = protocol::kVersion1;
  };

  // A fresh pair over this test's configurations; the client resumes its stored session.
  void Start(const Options& opt) {
    // Replaces the previous pair, which destroys its drivers. `configs_` and `clock_` stay, and
    // that is what makes resumption possible.
    client_ = std::make_unique<Side>();
    server_ = std::make_unique<Side>();
    ::testing::internal::CaptureStderr();
    // Passes no tracer and a debug-level logger, as the tests search `log_` for the driver's
    // messages. The debug output of construction is captured here as well.
    auto c = NewCryptoSetupClient(kConnID, Params(1 << 20), configs_.client, opt.client_0rtt,
                                  client_->rtt, nullptr, utils::Logger(utils::LogLevel::kDebug),
                                  opt.version, clock_);
    ASSERT_TRUE(c) << c.error().Message();
    auto s = NewCryptoSetupServer(kConnID, kLocal, kRemote, opt.server_params, configs_.server,
                                  opt.server_0rtt, server_->rtt, nullptr,
                                  utils::Logger(utils::LogLevel::kDebug), opt.version, clock_);
    ASSERT_TRUE(s) << s.error().Message();
    log_ += ::testing::internal::GetCapturedStderr();
    client_->cs = std::move(*c);
    server_->cs = std::move(*s);
    log_ += Capture([&] {
      // Nothing travels between the sides yet. A test can therefore look at the client's state, or
      // take its ClientHello by hand, before the server has seen anything.
      ASSERT_TRUE(client_->cs->StartHandshake(base::Background()));
      ASSERT_TRUE(server_->cs->StartHandshake(base::Background()));
    });
  }

  // Both directions run in every round, even if the first had nothing, so non-CRYPTO events are
  // collected on both sides. The loop ends after a round without CRYPTO data; the limit of 10
  // turns a handshake that never settles into a failed check instead of a hang.
  void Pump() {
    log_ += Capture([&] {
      for (int round = 0; round < 10; ++round) {
        const bool a = Deliver(*client_, *server_);
        const bool b = Deliver(*server_, *client_);
        if (!a && !b) break;
      }
    });
  }

  // The ticket does not come out of NextEvent, so it is carried to the client directly at the
  // 1-RTT level. The client then stores the session that a later Start resumes. Call it only after
  // Pump, as the server issues a ticket once the handshake is complete.
  void IssueTicket() {
    log_ += Capture([&] {
      auto ticket = server_->cs->GetSessionTicket();
      ASSERT_TRUE(ticket) << ticket.error().Message();
      last_ticket_ = *ticket;
      // An empty ticket means session tickets are switched off, and there is nothing for the
      // client to process.
      if (ticket->empty()) return;
      auto ok = client_->cs->HandleMessage(*ticket, EncryptionLevel::k1RTT);
      ASSERT_TRUE(ok) << ok.error().Message();
      // Drains the events the client raised while handling the ticket. Deliver is used rather than
      // Pump because Pump opens a stderr capture of its own and captures cannot nest.
      Deliver(*client_, *server_);
    });
  }

  // Clears the log first, so `log_` covers this connection alone. Start on its own appends: after
  // Connect followed by Start it holds the output of both connections.
  void Connect(const Options& opt) {
    log_.clear();
    Start(opt);
    Pump();
    IssueTicket();
  }

  // GoogleTest allows one stderr capture at a time, so `fn` must not call Capture, Start or Pump.
  // A fatal assertion inside `fn` returns from `fn` only, and the capture is still closed.
  template <typename F>
  static std::string Capture(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

  testing::TLSTestConfigs configs_ = testing::MakeTLSTestConfigs();
  // Time stands still unless a test advances it, which makes the expiry of 0-RTT keys exact. It is
  // declared before the sides so that it outlives their drivers.
  base::ManualClock clock_;
  std::unique_ptr<Side> client_;
  std::unique_ptr<Side> server_;
  std::string log_;
  base::Bytes last_ticket_;  // the NewSessionTicket message IssueTicket passed on
};

// Seals one packet with `sealer` and checks that `opener` opens it.
template <typename Sealer, typename Opener>
void ExpectInterop(Sealer* sealer, Opener* opener) {
  // The header is only authenticated alongside the payload, so one long-header-like value serves
  // for short header keys too. Seal and Open must be given the same header and the same packet
  // number, 7, or opening fails.
  const base::Bytes header = {0xc0, 0, 0, 0, 1};
  const base::Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  // The sealed form is longer than the payload by the authentication tag: with a 16-byte tag, 5 +
  // 16 = 21 bytes.
  base::Bytes sealed(payload.size() + sealer->Overhead());
  sealer->Seal(sealed, payload, 7, header);
  base::Bytes opened(payload.size());
  base::Result<std::span<uint8_t>> got = [&] {
    // Short header openers also take a receive time and a key phase. The phase is zero because no
    // key update has taken place. With `if constexpr`, only the call that fits the opener type is
    // compiled.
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
  std::vector<base::Bytes> checked;
  // Records the certificates the client's own check was given, to compare them with what
  // ConnectionState reports after the handshake.
  configs_.client.VerifyPeerCertificate = [&](const std::vector<base::Bytes>& raw_certs) {
    checked = raw_certs;
    return base::Result<void>();
  };
  Connect({});
  ASSERT_TRUE(client_->Saw(EventKind::EventHandshakeComplete));
  ASSERT_TRUE(server_->Saw(EventKind::EventHandshakeComplete));
  EXPECT_TRUE(client_->Saw(EventKind::EventReceivedReadKeys));
  // Exactly one set per side: a first connection has no stored session, so the client gets no
  // restored parameters in addition to the received ones.
  ASSERT_EQ(client_->params.size(), 1u);
  ASSERT_EQ(server_->params.size(), 1u);
  EXPECT_EQ(client_->params[0].InitialMaxData, 1 << 20);
  EXPECT_EQ(server_->params[0].ActiveConnectionIDLimit, 4u);

  // Each direction has keys of its own, so both are tried. The Handshake keys are still there
  // because nothing has confirmed the handshake yet.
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
  // The connection keeps what its own check judged, for whoever reads the peer from it later.
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(state.PeerCertificates, checked);
  EXPECT_TRUE(server_->cs->ConnectionState().PeerCertificates.empty());  // no client certificate
  // The ticket passed on by Connect has put a session into the cache under the server name. Later
  // connections find it by that key.
  EXPECT_TRUE(configs_.client.ClientSessionCache->Get("localhost"));
  EXPECT_THAT(log_, HasSubstr("Not doing 0-RTT. Has sealer: false, has params: false"));
  EXPECT_THAT(log_, HasSubstr("Installed Handshake Write keys (using TLS_AES_"));
  EXPECT_TRUE(client_->cs->Close());
}

TEST_F(CryptoSetupTest, ResumedConnectionDoes0RTT) {
  Connect({});
  Start({});
  ASSERT_THAT(log_, HasSubstr("Doing 0-RTT."));
  // The 0-RTT sealer has to exist straight after StartHandshake, before any byte from the server,
  // since early data is sent along with the ClientHello.
  auto sealer = client_->cs->Get0RTTSealer();
  ASSERT_TRUE(sealer) << sealer.error().Message();
  Pump();
  ASSERT_TRUE(server_->Saw(EventKind::EventHandshakeComplete)) << log_;
  IssueTicket();
  EXPECT_TRUE(client_->Saw(EventKind::EventRestoredTransportParameters));
  EXPECT_FALSE(client_->Saw(EventKind::EventDiscard0RTTKeys));
  EXPECT_THAT(log_, HasSubstr("Accepting 0-RTT. Restoring RTT from session ticket: "));
  EXPECT_THAT(log_, HasSubstr("Dropping 0-RTT keys."));
  EXPECT_TRUE(client_->cs->ConnectionState().DidResume);
  EXPECT_TRUE(client_->cs->ConnectionState().Used0RTT);
  EXPECT_TRUE(server_->cs->ConnectionState().Used0RTT);
  // The client drops its 0-RTT sealer with the 1-RTT keys; the server keeps the opener a while.
  EXPECT_TRUE(client_->cs->Get0RTTSealer().error().Is(ErrKeysDropped()));
  EXPECT_TRUE(server_->cs->Get0RTTOpener());
}

// Delivers only the ClientHello and not the server's answer. A full Pump would complete the
// handshake, and the client would drop the sealer that `sealer` points to.
TEST_F(CryptoSetupTest, ZeroRTTKeysInteroperate) {
  Connect({});
  Start({});
  auto sealer = client_->cs->Get0RTTSealer();
  ASSERT_TRUE(sealer);
  // The ClientHello reaches the server, which then holds the 0-RTT opener.
  for (Event ev = client_->cs->NextEvent(); ev.Kind != EventKind::EventNoEvent;
       ev = client_->cs->NextEvent()) {
    if (ev.Kind == EventKind::EventWriteInitialData) {
      ASSERT_TRUE(server_->cs->HandleMessage(ev.Data, EncryptionLevel::kInitial));
    }
  }
  auto opener = server_->cs->Get0RTTOpener();
  ASSERT_TRUE(opener) << opener.error().Message();
  ExpectInterop(*sealer, *opener);
}

// In each case `first` sets up the session and `second` resumes it. `client_attempts` tells
// whether the client had what it needs to try 0-RTT: if so, the refusal comes from the server and
// the client must report discarded keys. Either way the session itself still resumes.
TEST_F(CryptoSetupTest, ZeroRTTRefusals) {
  wire::TransportParameters lowered = Params(1 << 19);
  const struct {
    const char* name;
    Options first;
    Options second;
    std::string want_log;
    bool client_attempts;
  } cases[] = {
      {"server lowered a limit",
       {},
       {.server_params = lowered},
       "Transport parameters changed. Rejecting 0-RTT.",
       true},
      {"server switched 0-RTT off",
       {},
       {.server_0rtt = false},
       "0-RTT not allowed. Rejecting 0-RTT.",
       true},
      {"ticket without early data",
       {.server_0rtt = false},
       {},
       "Not doing 0-RTT. Has sealer: false, has params: false",
       false},
      {"client switched 0-RTT off",
       {},
       {.client_0rtt = false},
       "Not doing 0-RTT. Has sealer: false, has params: false",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New configurations per case, so a ticket from the previous case cannot be resumed by this
    // case's first connection.
    configs_ = testing::MakeTLSTestConfigs();
    Connect(c.first);
    log_.clear();
    Connect(c.second);
    EXPECT_THAT(log_, HasSubstr(c.want_log));
    if (c.client_attempts) {
      EXPECT_THAT(log_, Not(HasSubstr("Accepting 0-RTT")));
    }
    ASSERT_TRUE(client_->Saw(EventKind::EventHandshakeComplete));
    EXPECT_TRUE(client_->cs->ConnectionState().DidResume);
    EXPECT_EQ(client_->Saw(EventKind::EventDiscard0RTTKeys), c.client_attempts);
    EXPECT_FALSE(client_->cs->ConnectionState().Used0RTT);
    EXPECT_FALSE(server_->cs->ConnectionState().Used0RTT);
  }
}

TEST_F(CryptoSetupTest, UnreadableClientSessionDataOnlyRefuses0RTT) {
  Connect({});
  auto state = configs_.client.ClientSessionCache->Get("localhost");
  ASSERT_TRUE(state);
  // Spoils only the application data stored with the session, which holds the remembered server
  // parameters. The TLS part is intact, so resumption works while 0-RTT is not attempted.
  state->Extra = {base::Bytes{'n', 'o', 'p', 'e'}};
  configs_.client.ClientSessionCache->Put("localhost", *state);
  log_.clear();
  Connect({});
  EXPECT_THAT(log_, HasSubstr("Restoring of transport parameters from session ticket failed: "));
  EXPECT_THAT(log_, HasSubstr("Not doing 0-RTT. Has sealer: false, has params: false"));
  EXPECT_TRUE(client_->Saw(EventKind::EventHandshakeComplete));
  EXPECT_TRUE(client_->cs->ConnectionState().DidResume);
}

TEST_F(CryptoSetupTest, ServerDrops0RTTOpenerThreePTOsAfterCompletion) {
  Connect({});
  Connect({});
  // While Initial keys are held, a missing 0-RTT opener can be reported as not yet available.
  // Discarding them first lets the last check expect ErrKeysDropped.
  server_->cs->DiscardInitialKeys();
  ASSERT_TRUE(server_->cs->Get0RTTOpener());
  const base::Duration pto = server_->rtt.PTO(true);
  // The clock has not moved since the handshake completed, so this lands exactly on the limit,
  // where the opener must still be present. One millisecond more is past it.
  clock_.Advance(3 * pto);
  ASSERT_TRUE(server_->cs->Get1RTTOpener());
  EXPECT_TRUE(server_->cs->Get0RTTOpener());
  clock_.Advance(std::chrono::milliseconds(1));
  // Expiry is noticed when the 1-RTT opener is fetched, not by a timer, so the log line has to
  // appear during this very call.
  const std::string log = Capture([&] { ASSERT_TRUE(server_->cs->Get1RTTOpener()); });
  EXPECT_THAT(log, HasSubstr("Dropping 0-RTT keys."));
  EXPECT_TRUE(server_->cs->Get0RTTOpener().error().Is(ErrKeysDropped()));
}

// The error for a missing key depends on the stage. With Initial keys present, absent Handshake
// keys are still to come; once Initial keys are discarded they count as dropped. 1-RTT keys stay
// "not yet available" throughout.
TEST_F(CryptoSetupTest, KeyAccessBeforeAndAfterInitialKeysAreDropped) {
  Start({});
  CryptoSetup& cs = *client_->cs;
  EXPECT_TRUE(cs.GetInitialSealer());
  EXPECT_TRUE(cs.GetInitialOpener());
  EXPECT_TRUE(cs.GetHandshakeSealer().error().Is(ErrKeysNotYetAvailable()));
  EXPECT_TRUE(cs.GetHandshakeOpener().error().Is(ErrKeysNotYetAvailable()));
  EXPECT_TRUE(cs.Get0RTTOpener().error().Is(ErrKeysNotYetAvailable()));
  // Dropped from the start: without a stored session, this client will never have a 0-RTT sealer.
  EXPECT_TRUE(cs.Get0RTTSealer().error().Is(ErrKeysDropped()));
  cs.DiscardInitialKeys();
  EXPECT_TRUE(cs.GetInitialSealer().error().Is(ErrKeysDropped()));
  EXPECT_TRUE(cs.GetInitialOpener().error().Is(ErrKeysDropped()));
  EXPECT_TRUE(cs.GetHandshakeSealer().error().Is(ErrKeysDropped()));
  EXPECT_TRUE(cs.GetHandshakeOpener().error().Is(ErrKeysDropped()));
  EXPECT_TRUE(cs.Get0RTTOpener().error().Is(ErrKeysDropped()));
  EXPECT_TRUE(cs.Get1RTTSealer().error().Is(ErrKeysNotYetAvailable()));
  EXPECT_TRUE(cs.Get1RTTOpener().error().Is(ErrKeysNotYetAvailable()));
}

TEST_F(CryptoSetupTest, HandshakeConfirmationDropsHandshakeKeys) {
  Connect({});
  const std::string log = Capture([&] { client_->cs->SetHandshakeConfirmed(); });
  EXPECT_THAT(log, HasSubstr("Dropping Handshake keys."));
  // This test never discards the Initial keys, and the error for a missing Handshake key depends
  // on them, so both errors are accepted.
  EXPECT_TRUE(client_->cs->GetHandshakeSealer().error().Is(ErrKeysNotYetAvailable()) ||
              client_->cs->GetHandshakeSealer().error().Is(ErrKeysDropped()));
  EXPECT_TRUE(client_->cs->Get1RTTSealer());
}

TEST_F(CryptoSetupTest, NoTicketWhenSessionTicketsAreOff) {
  configs_.server.SessionTicketsDisabled = true;
  // Start and Pump instead of Connect, because Connect would already have asked for the ticket,
  // which is meant to happen once per connection.
  Start({});
  Pump();
  auto ticket = server_->cs->GetSessionTicket();
  ASSERT_TRUE(ticket) << ticket.error().Message();
  EXPECT_TRUE(ticket->empty());
}

TEST_F(CryptoSetupTest, TLSAlertBecomesCryptoError) {
  // The two sides share no key exchange group, so the server has to refuse the ClientHello with a
  // handshake_failure alert. That is alert 40 (0x28), hence 0x100 + 0x28 = 0x128 below.
  configs_.server.Priority = "NORMAL:-GROUP-ALL:+GROUP-SECP384R1";
  configs_.client.Priority = "NORMAL:-GROUP-ALL:+GROUP-X25519";
  Start({});
  Event ev = client_->cs->NextEvent();
  ASSERT_EQ(ev.Kind, EventKind::EventWriteInitialData);
  auto ok = server_->cs->HandleMessage(ev.Data, EncryptionLevel::kInitial);
  ASSERT_FALSE(ok);
  const auto* te = ok.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << ok.error().Message();
  EXPECT_EQ(static_cast<uint64_t>(te->ErrorCode), 0x128u) << ok.error().Message();
  EXPECT_TRUE(te->Cause.has_value());
}

TEST_F(CryptoSetupTest, MalformedTransportParametersAreAnInternalError) {
  Start({});
  Event ev = client_->cs->NextEvent();
  ASSERT_EQ(ev.Kind, EventKind::EventWriteInitialData);
  // The server's parameters lack the connection IDs a server must send.
  wire::TransportParameters incomplete;
  auto s =
      NewCryptoSetupServer(kConnID, kLocal, kRemote, incomplete, configs_.server, false,
                           server_->rtt, nullptr, utils::Logger(), protocol::kVersion1, clock_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->HandleMessage(ev.Data, EncryptionLevel::kInitial));
  // Starts out as success, so the assertion after the loop holds only if the client rejected one
  // of the server's messages.
  base::Result<void> failed;
  for (Event out = (*s)->NextEvent(); out.Kind != EventKind::EventNoEvent;
       out = (*s)->NextEvent()) {
    const auto level = out.Kind == EventKind::EventWriteInitialData ? EncryptionLevel::kInitial
                                                                    : EncryptionLevel::kHandshake;
    // Events without CRYPTO data are skipped; the level picked above means nothing for them.
    if (out.Data.empty()) continue;
    if (auto r = client_->cs->HandleMessage(out.Data, level); !r) failed = r;
  }
  ASSERT_FALSE(failed);
  const auto* te = failed.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kInternalError);
  // The client stops at the connection ID limit, which `incomplete` leaves at its default. This is
  // no TLS alert, so the code is INTERNAL_ERROR rather than 0x100 plus an alert.
  EXPECT_THAT(te->ErrorMessage, HasSubstr("active_connection_id_limit"));
}

TEST(EventKindTest, Names) {
  EXPECT_EQ(String(EventKind::EventReceivedTransportParameters),
            "EventReceivedTransportParameters");
  // The enum's underlying type is uint8_t, so 42 is a legal value without a name and must give the
  // fallback text.
  EXPECT_EQ(String(static_cast<EventKind>(42)), "Unknown EventKind");
}

// The ClientHello of a resumed connection, and whether a server given it holds 0-RTT keys.
class ZeroRTTReplayTest : public CryptoSetupTest {
 protected:
  // The first connection leaves a session, and the second is started but never pumped. Its
  // ClientHello thus offers early data that no server has seen yet. Returns empty bytes if the
  // client queued none.
  base::Bytes ResumingClientHello() {
    Connect({});
    Start({});
    for (Event ev = client_->cs->NextEvent(); ev.Kind != EventKind::EventNoEvent;
         ev = client_->cs->NextEvent()) {
      if (ev.Kind == EventKind::EventWriteInitialData) return ev.Data;
    }
    return {};
  }

  // Builds a new server on every call, so a memory of earlier ClientHellos can only carry over
  // through what the calls share, such as `config`.
  bool ServerTakes0RTT(const base::Bytes& client_hello, TLSConfig& config) {
    utils::RTTStats rtt;
    auto s = NewCryptoSetupServer(kConnID, kLocal, kRemote, Params(1 << 20), config, true, rtt,
                                  nullptr, utils::Logger(), protocol::kVersion1, clock_);
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->StartHandshake(base::Background()));
    EXPECT_TRUE((*s)->HandleMessage(client_hello, EncryptionLevel::kInitial));
    return (*s)->Get0RTTOpener().has_value();
  }
};

TEST_F(ZeroRTTReplayTest, ReplayedClientHelloGetsNo0RTT) {
  const base::Bytes hello = ResumingClientHello();
  ASSERT_FALSE(hello.empty());
  // Identical bytes are offered twice: the first use is granted 0-RTT keys, the repeat is not.
  EXPECT_TRUE(ServerTakes0RTT(hello, configs_.server));
  EXPECT_FALSE(ServerTakes0RTT(hello, configs_.server));
}

TEST_F(CryptoSetupTest, NewConnectionIDGivesNewInitialKeys) {
  Start({});
  const protocol::ConnectionID retry_id =
      protocol::ParseConnectionID(base::Bytes{9, 8, 7, 6, 5, 4, 3, 2});
  // The client was created with `kConnID`. The server below knows only the new ID, so its opener
  // works only if the client really replaced its Initial keys. Both use version 1, as Initial keys
  // depend on the version too.
  client_->cs->ChangeConnectionID(retry_id);
  utils::RTTStats rtt;
  auto s = NewCryptoSetupServer(retry_id, kLocal, kRemote, Params(1 << 20), configs_.server, false,
                                rtt, nullptr, utils::Logger(), protocol::kVersion1, clock_);
  ASSERT_TRUE(s);
  ExpectInterop(*client_->cs->GetInitialSealer(), *(*s)->GetInitialOpener());
}

TEST_F(CryptoSetupTest, TracerSeesKeysOfEveryLevel) {
  // Leaves a session in the cache. Without it the traced client would have no 0-RTT keys to
  // report.
  Connect({});
  std::vector<std::pair<EncryptionLevel, protocol::Perspective>> updated;
  std::vector<EncryptionLevel> dropped;
  logging::ConnectionTracer tracer{
      .UpdatedKeyFromTLS = [&](EncryptionLevel l,
                               protocol::Perspective p) { updated.emplace_back(l, p); },
      .DroppedEncryptionLevel = [&](EncryptionLevel l) { dropped.push_back(l); },
  };
  Side client;
  auto c = NewCryptoSetupClient(kConnID, Params(1 << 20), configs_.client, true, client.rtt,
                                &tracer, utils::Logger(), protocol::kVersion1, clock_);
  ASSERT_TRUE(c);
  client.cs = std::move(*c);
  Side server;
  auto s = NewCryptoSetupServer(kConnID, kLocal, kRemote, Params(1 << 20), configs_.server, true,
                                server.rtt, nullptr, utils::Logger(), protocol::kVersion1, clock_);
  ASSERT_TRUE(s);
  server.cs = std::move(*s);
  ASSERT_TRUE(client.cs->StartHandshake(base::Background()));
  ASSERT_TRUE(server.cs->StartHandshake(base::Background()));
  // Each pass moves data one way: the server's turn comes only when the client had nothing to
  // send. The loop ends when both are idle or after 10 passes.
  for (int round = 0; round < 10 && (Deliver(client, server) || Deliver(server, client));) {
    ++round;
  }
  using protocol::Perspective;
  // 0-RTT is listed for the client alone, since servers never send 0-RTT packets. The other levels
  // have keys in both directions.
  const std::vector<std::pair<EncryptionLevel, Perspective>> want = {
      {EncryptionLevel::kInitial, Perspective::kClient},
      {EncryptionLevel::kInitial, Perspective::kServer},
      {EncryptionLevel::k0RTT, Perspective::kClient},
      {EncryptionLevel::kHandshake, Perspective::kServer},
      {EncryptionLevel::kHandshake, Perspective::kClient},
      {EncryptionLevel::k1RTT, Perspective::kServer},
      {EncryptionLevel::k1RTT, Perspective::kClient},
  };
  // The order of the later keys is left open and extra entries are tolerated. Only the Initial
  // keys are pinned to the first two places.
  for (const auto& w : want) {
    EXPECT_NE(std::find(updated.begin(), updated.end(), w), updated.end())
        << protocol::String(w.first) << " " << protocol::String(w.second);
  }
  EXPECT_EQ(updated[0], want[0]);
  EXPECT_EQ(updated[1], want[1]);
  // Initial and Handshake keys remain because the test neither discards the former nor confirms
  // the handshake. The 0-RTT keys go by themselves once 1-RTT keys arrive.
  EXPECT_EQ(dropped, std::vector<EncryptionLevel>{EncryptionLevel::k0RTT});
}

// What a server callback was shown.
struct SeenClient {
  int calls = 0;
  std::string server_name;
  std::vector<std::string> protos;
  std::string local;
  std::string remote;
  std::optional<protocol::Version> version;

  void Record(const ClientHelloInfo& info) {
    ++calls;
    server_name = info.ServerName;
    protos = info.SupportedProtos;
    if (info.Conn) {
      local = info.Conn->LocalAddr().String();
      remote = info.Conn->RemoteAddr().String();
    }
    // `version` stays unset when the context carries none, and an unset optional never equals the
    // expected version.
    if (const auto* v = info.Context.Value(kQUICVersionContextKey)) version = *v;
  }
};

TEST_F(CryptoSetupTest, ServerCallbacksSeeTheClientTheAddressesAndTheVersion) {
  SeenClient for_config;
  SeenClient for_certificate;
  configs_.server.GetConfigForClient =
      [&](ClientHelloInfo& info) -> base::Result<std::optional<TLSConfig>> {
    for_config.Record(info);
    std::array<uint8_t, 4> buf{};
    // The connection shown to callbacks only offers its addresses. Reads and writes move 0 bytes,
    // and closing it must not disturb the handshake, which is expected to complete afterwards.
    EXPECT_EQ(info.Conn->Read(buf), 0u);
    EXPECT_EQ(info.Conn->Write(buf), 0u);
    EXPECT_TRUE(info.Conn->SetDeadline(base::Time{}));
    EXPECT_TRUE(info.Conn->Close());
    return std::nullopt;
  };
  configs_.server.GetCertificate = [&](ClientHelloInfo& info)
      -> base::Result<std::shared_ptr<gnutls_certificate_credentials_st>> {
    for_certificate.Record(info);
    return nullptr;  // the configuration's own certificate
  };
  // Version 2 differs from the fixture's default, so a version fixed at the default would be
  // noticed.
  Start({.version = protocol::kVersion2});
  Pump();
  ASSERT_TRUE(server_->Saw(EventKind::EventHandshakeComplete)) << log_;
  for (const SeenClient* seen : {&for_config, &for_certificate}) {
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->server_name, "localhost");
    EXPECT_EQ(seen->protos, std::vector<std::string>{"zerla-test"});
    EXPECT_EQ(seen->local, "127.0.0.1:4433");
    EXPECT_EQ(seen->remote, "[::1]:50000");
    EXPECT_EQ(seen->version, protocol::kVersion2);
  }
  EXPECT_EQ(server_->cs->ConnectionState().ServerName, "localhost");
}

TEST_F(CryptoSetupTest, PerClientConfigTakesOverWithItsOwnCertificateCallback) {
  configs_.client.NextProtos = {"zerla-test", "zerla-other"};
  // Copied before GetConfigForClient is set on the listener's configuration, so the copy does not
  // carry that callback.
  TLSConfig per_client = configs_.server;
  per_client.NextProtos = {"zerla-other"};
  // With no certificates of its own, the handshake can succeed only if this configuration's
  // GetCertificate is called.
  per_client.Certificates = nullptr;
  SeenClient for_certificate;
  per_client.GetCertificate = [&, certs = configs_.server.Certificates](ClientHelloInfo& info)
      -> base::Result<std::shared_ptr<gnutls_certificate_credentials_st>> {
    for_certificate.Record(info);
    return certs;
  };
  configs_.server.GetConfigForClient =
      [&](ClientHelloInfo&) -> base::Result<std::optional<TLSConfig>> { return per_client; };
  Start({});
  Pump();
  ASSERT_TRUE(client_->Saw(EventKind::EventHandshakeComplete)) << log_;
  EXPECT_EQ(client_->cs->ConnectionState().NegotiatedProtocol, "zerla-other");
  EXPECT_EQ(server_->cs->ConnectionState().NegotiatedProtocol, "zerla-other");
  // The returned configuration's callback is given the connection too.
  EXPECT_EQ(for_certificate.calls, 1);
  EXPECT_EQ(for_certificate.remote, "[::1]:50000");
}

TEST_F(CryptoSetupTest, FailingServerCallbackEndsTheHandshakeWithInternalError) {
  const base::Error refused("no configuration for this client");
  const struct {
    const char* name;
    GetConfigForClientFunc config;
    GetCertificateFunc certificate;
  } cases[] = {
      {"configuration",
       [&](ClientHelloInfo&) -> base::Result<std::optional<TLSConfig>> {
         return std::unexpected(refused);
       },
       nullptr},
      {"certificate", nullptr,
       [&](ClientHelloInfo&) -> base::Result<std::shared_ptr<gnutls_certificate_credentials_st>> {
         return std::unexpected(refused);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configs_ = testing::MakeTLSTestConfigs();
    configs_.server.GetConfigForClient = c.config;
    configs_.server.GetCertificate = c.certificate;
    Start({});
    Event ev = client_->cs->NextEvent();
    ASSERT_EQ(ev.Kind, EventKind::EventWriteInitialData);
    auto ok = server_->cs->HandleMessage(ev.Data, EncryptionLevel::kInitial);
    ASSERT_FALSE(ok);
    const auto* te = ok.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << ok.error().Message();
    // 0x100 plus alert 80 (0x50).
    EXPECT_EQ(static_cast<uint64_t>(te->ErrorCode), 0x150u);  // internal_error
    ASSERT_TRUE(te->Cause.has_value());
    EXPECT_TRUE(te->Cause->Is(refused));
    // Close reports the callback's error once more, whereas closing after a successful handshake
    // returns no error.
    auto closed = server_->cs->Close();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(refused));
  }
}

TEST_F(CryptoSetupTest, ServerTakesAClientHelloInPieces) {
  int calls = 0;
  configs_.server.GetConfigForClient =
      [&](ClientHelloInfo&) -> base::Result<std::optional<TLSConfig>> {
    ++calls;
    return std::nullopt;
  };
  Start({});
  Event hello = client_->cs->NextEvent();
  ASSERT_EQ(hello.Kind, EventKind::EventWriteInitialData);
  const base::ByteSpan all(hello.Data);
  // The first piece ends inside the message header.
  for (base::ByteSpan piece :
       {all.subspan(0, 2), all.subspan(2, all.size() / 2 - 2), all.subspan(all.size() / 2)}) {
    ASSERT_TRUE(server_->cs->HandleMessage(piece, EncryptionLevel::kInitial));
  }
  EXPECT_EQ(calls, 1);
  Pump();
  EXPECT_TRUE(client_->Saw(EventKind::EventHandshakeComplete)) << log_;
  EXPECT_TRUE(server_->Saw(EventKind::EventHandshakeComplete)) << log_;
}

TEST_F(CryptoSetupTest, PerClientCopyOfTheListenersConfigResumesWith0RTT) {
  // A copy taken before the callback is installed, so the returned configuration has none. Each
  // connection runs on its own copy, and the second can accept 0-RTT only if copies share the
  // state kept for tickets.
  const TLSConfig listener = configs_.server;
  configs_.server.GetConfigForClient =
      [listener](ClientHelloInfo&) -> base::Result<std::optional<TLSConfig>> { return listener; };
  Connect({});
  Connect({});
  EXPECT_THAT(log_, HasSubstr("Accepting 0-RTT."));
  EXPECT_TRUE(server_->cs->ConnectionState().Used0RTT);
}

TEST_F(CryptoSetupTest, UnreadableServerTicketDataOnlyRefuses0RTT) {
  // Two varints: 5 as the single byte 0x05, then 1000 as 0x43 0xe8. Reading must stop at the
  // revision.
  base::Bytes revision5;
  quicvarint::Append(revision5, 5);
  quicvarint::Append(revision5, 1000);
  const struct {
    const char* name;
    std::vector<base::Bytes> extra;
    std::string want_log;
  } cases[] = {
      {"no entry of ours",
       {base::Bytes{'o', 't', 'h', 'e', 'r'}},
       "Unmarshalling session ticket failed: failed to read session ticket revision"},
      {"revision 5",
       {PrefixSessionData(revision5)},
       "Unmarshalling session ticket failed: unknown session ticket revision: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configs_ = testing::MakeTLSTestConfigs();
    Connect({});
    auto identity = NewSessionTicketIdentity(last_ticket_);
    ASSERT_TRUE(identity);
    // Replaces what the server remembers for the ticket the client has just stored. EarlyData
    // stays true, so the refusal can only come from the unreadable data. The client's copy is
    // untouched, so it still attempts 0-RTT.
    configs_.server.RememberTicket(*identity, SessionExtra{.EarlyData = true, .Extra = c.extra});
    Connect({});
    EXPECT_THAT(log_, HasSubstr("Doing 0-RTT."));
    EXPECT_THAT(log_, HasSubstr(c.want_log));
    ASSERT_TRUE(server_->Saw(EventKind::EventHandshakeComplete)) << log_;
    EXPECT_TRUE(client_->cs->ConnectionState().DidResume);
    EXPECT_TRUE(client_->Saw(EventKind::EventDiscard0RTTKeys));
    EXPECT_FALSE(server_->cs->ConnectionState().Used0RTT);
  }
}

}  // namespace
}  // namespace quic::handshake
