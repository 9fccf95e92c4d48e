/*
 * Pins down how a Config is checked, completed and copied. The validation tests look at the object
 * changed in place, while the completion tests compare the returned copy and confirm that the
 * input kept its values. Tables cover the boundaries and the gaming mode combinations, with one
 * row per rule. The last two tests follow the members that are not plain numbers, such as
 * callbacks, the token store and the version list.
 */
#include "quic/config.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

using protocol::kVersion1;
using protocol::kVersion2;
using protocol::Version;
using namespace std::chrono_literals;

// Holds no tokens despite its name; the tests only compare the pointer to see whether copies share
// one store.
class MemoryTokenStore : public TokenStore {
 public:
  std::optional<ClientToken> Pop(const std::string&) override { return std::nullopt; }
  void Put(const std::string&, ClientToken) override {}
};

// One value lies far above its ceiling, one exactly on it and one just past it: 2^63 drops to 2^62
// - 1, 2^62 - 1 stays, and 2^60 + 1 drops to 2^60.
TEST(ConfigTest, ValidateClampsInPlace) {
  Config c{
      .MaxStreamReceiveWindow = uint64_t{1} << 63,
      .MaxConnectionReceiveWindow = (uint64_t{1} << 62) - 1,
      .MaxIncomingStreams = (int64_t{1} << 60) + 1,
      .MaxIncomingUniStreams = -5,
      .InitialPacketSize = 1000,
  };
  ASSERT_TRUE(validateConfig(&c).has_value());
  EXPECT_EQ(c.MaxStreamReceiveWindow, (uint64_t{1} << 62) - 1);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, (uint64_t{1} << 62) - 1);
  EXPECT_EQ(c.MaxIncomingStreams, int64_t{1} << 60);
  EXPECT_EQ(c.MaxIncomingUniStreams, -5);  // negatives are completion's business
  EXPECT_EQ(c.InitialPacketSize, 1200);

  struct Case {
    uint16_t in, want;
  };
  // The sizes sit on both sides of each bound. 1 rises to 1200 and 1453 falls to 1452, the bounds
  // themselves stay, and 0 stays 0 because it asks for the default.
  for (Case p : {Case{0, 0}, Case{1, 1200}, Case{1200, 1200}, Case{1452, 1452}, Case{1453, 1452},
                 Case{9000, 1452}}) {
    Config pc{.InitialPacketSize = p.in};
    ASSERT_TRUE(validateConfig(&pc).has_value());
    EXPECT_EQ(pc.InitialPacketSize, p.want) << p.in;
  }
  EXPECT_TRUE(validateConfig(nullptr).has_value());
}

TEST(ConfigTest, ValidateRejectsUnknownVersionsAfterClamping) {
  // The unknown version comes second, so looking at the first entry alone would miss it. The
  // oversized packet size shows whether clamping ran before the failure.
  Config c{.Versions = {kVersion1, protocol::kVersionDraft29}, .InitialPacketSize = 9000};
  auto result = validateConfig(&c);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "invalid QUIC version: draft-29");
  EXPECT_EQ(c.InitialPacketSize, 1452);

  // A version without a name is printed as its number in hex, so the message still identifies it.
  Config unnamed{.Versions = {Version{0x1234}}};
  EXPECT_EQ(validateConfig(&unnamed).error().Message(), "invalid QUIC version: 0x1234");
  // The order of the list is a preference, so version 2 ahead of version 1 is accepted.
  Config fine{.Versions = {kVersion2, kVersion1}};
  EXPECT_TRUE(validateConfig(&fine).has_value());
}

TEST(ConfigTest, PopulateFillsDefaults) {
  // A null pointer behaves like a Config with all fields zero, so this checks each default in one
  // place.
  const Config c = populateConfig(nullptr);
  EXPECT_EQ(c.Versions, (std::vector<Version>{kVersion1, kVersion2}));
  EXPECT_EQ(c.InitialStreamReceiveWindow, 512u << 10);
  EXPECT_EQ(c.MaxStreamReceiveWindow, 6u << 20);
  EXPECT_EQ(c.InitialConnectionReceiveWindow, 768u << 10);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, 15u << 20);
  // The application left both limits at 0, which means the default of 100 and not a ban on
  // streams; the -1 further down gives 0.
  EXPECT_EQ(c.MaxIncomingStreams, 100);
  EXPECT_EQ(c.MaxIncomingUniStreams, 100);
  EXPECT_EQ(c.InitialPacketSize, 1280);
  EXPECT_EQ(c.HandshakeIdleTimeout, 5s);
  EXPECT_EQ(c.MaxIdleTimeout, 30s);
  EXPECT_EQ(c.KeepAlivePeriod, 10s);
  EXPECT_EQ(c.MaxIncomingHandshakes, 256);
  EXPECT_EQ(c.MaxUnreadDatagramBytes, 4u << 20);
  EXPECT_FALSE(c.EnableDatagrams);
  EXPECT_FALSE(c.DisableAutoGamingMode);
  EXPECT_FALSE(c.DisablePathMTUDiscovery);
  EXPECT_FALSE(c.Allow0RTT);
  EXPECT_FALSE(c.AllowConnectionWindowIncrease);
  EXPECT_FALSE(c.GetConfigForClient);
  EXPECT_FALSE(c.Tracer);
  EXPECT_EQ(c.TokenStore, nullptr);

  // Explicit values replace the defaults: a single version is not extended with the other, and 7
  // streams and 1350 bytes stay. Only -1 changes, to 0.
  Config given{.Versions = {kVersion2},
               .MaxIncomingStreams = -1,
               .MaxIncomingUniStreams = 7,
               .InitialPacketSize = 1350};
  const Config before = given;
  const Config out = populateConfig(&given);
  EXPECT_EQ(out.Versions, std::vector<Version>{kVersion2});
  EXPECT_EQ(out.MaxIncomingStreams, 0);
  EXPECT_EQ(out.MaxIncomingUniStreams, 7);
  EXPECT_EQ(out.InitialPacketSize, 1350);
  EXPECT_EQ(given.MaxIncomingStreams, before.MaxIncomingStreams);  // argument untouched
  EXPECT_EQ(given.InitialStreamReceiveWindow, 0u);
}

TEST(ConfigTest, GamingModeRaisesDefaultWindowsOnly) {
  // The four numbers follow the order of the checks below: a stream's initial window and its
  // ceiling, then the same pair for the connection.
  struct Case {
    const char* name;
    Config in;
    uint64_t initial_stream, max_stream, initial_conn, max_conn;
  };
  // The rows switch the two flags separately, since gaming mode needs datagrams on and the opt-out
  // clear. The last two separate a window equal to its default, 6 MiB, which is raised to 16 MiB,
  // from 7 MiB, which stays. Windows left unset in those rows are still raised, so each window is
  // decided by itself.
  const Case cases[] = {
      {"datagrams alone", {.EnableDatagrams = true}, 8u << 20, 16u << 20, 16u << 20, 32u << 20},
      {"gaming switched off",
       {.EnableDatagrams = true, .DisableAutoGamingMode = true},
       512u << 10,
       6u << 20,
       768u << 10,
       15u << 20},
      {"no datagrams",
       {.DisableAutoGamingMode = false},
       512u << 10,
       6u << 20,
       768u << 10,
       15u << 20},
      {"a default set explicitly is raised too",
       {.MaxStreamReceiveWindow = 6u << 20, .EnableDatagrams = true},
       8u << 20,
       16u << 20,
       16u << 20,
       32u << 20},
      {"other values stay",
       {.InitialStreamReceiveWindow = 1u << 20,
        .MaxStreamReceiveWindow = 7u << 20,
        .EnableDatagrams = true},
       1u << 20,
       7u << 20,
       16u << 20,
       32u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config out = populateConfig(&c.in);
    EXPECT_EQ(out.InitialStreamReceiveWindow, c.initial_stream);
    EXPECT_EQ(out.MaxStreamReceiveWindow, c.max_stream);
    EXPECT_EQ(out.InitialConnectionReceiveWindow, c.initial_conn);
    EXPECT_EQ(out.MaxConnectionReceiveWindow, c.max_conn);
  }
}

TEST(ConfigTest, KeepAliveIsCappedOnlyInGamingMode) {
  struct Case {
    base::Duration in;
    bool datagrams;
    base::Duration want;
  };
  // Both columns matter: 25 s is cut to 10 s with datagrams and kept without. An unset period
  // becomes 10 s either way, because the default equals the cap.
  const Case cases[] = {
      {25s, true, 10s}, {25s, false, 25s},
      {3s, true, 3s},   {-1s, true, -1s},  // signed comparison: a negative period passes
      {0s, true, 10s},  {0s, false, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.count() << "ns datagrams=" << c.datagrams);
    const Config in{.KeepAlivePeriod = c.in, .EnableDatagrams = c.datagrams};
    EXPECT_EQ(populateConfig(&in).KeepAlivePeriod, c.want);
  }
  // Datagrams alone do not bring in the cap; with the opt-out set, the 25 s stay.
  const Config off{.KeepAlivePeriod = 25s, .EnableDatagrams = true, .DisableAutoGamingMode = true};
  EXPECT_EQ(populateConfig(&off).KeepAlivePeriod, 25s);
}

TEST(ConfigTest, PopulateCopiesTheRestAndTimeouts) {
  auto store = std::make_shared<MemoryTokenStore>();
  int picked = 0;
  const Config in{
      .GetConfigForClient = [&](const ClientHelloInfo&) -> base::Result<Config> {
        ++picked;
        return Config{};
      },
      .HandshakeIdleTimeout = 2s,
      .MaxIdleTimeout = 7s,
      .TokenStore = store,
      .DisablePathMTUDiscovery = true,
      .Allow0RTT = true,
      .Tracer =
          [](const base::Context&, protocol::Perspective, const protocol::ConnectionID&) {
            return std::make_shared<logging::ConnectionTracer>();
          },
  };
  const Config out = populateConfig(&in);
  // 2 s and 7 s differ from the defaults of 5 s and 30 s, so a default written over them would
  // show.
  EXPECT_EQ(out.HandshakeIdleTimeout, 2s);
  EXPECT_EQ(out.MaxIdleTimeout, 7s);
  EXPECT_EQ(out.TokenStore, store);
  EXPECT_TRUE(out.DisablePathMTUDiscovery);
  EXPECT_TRUE(out.Allow0RTT);
  ASSERT_TRUE(out.GetConfigForClient);
  // Comparing std::function objects is not possible, so the copied callback is called instead, and
  // the count of 1 proves that it reached the original lambda.
  EXPECT_TRUE(out.GetConfigForClient(ClientHelloInfo{}).has_value());
  EXPECT_EQ(picked, 1);
  ASSERT_TRUE(out.Tracer);
  EXPECT_NE(out.Tracer(base::Background(), protocol::Perspective::kClient, {}), nullptr);
}

TEST(ConfigTest, CloneIsShallow) {
  auto store = std::make_shared<MemoryTokenStore>();
  const Config original{.Versions = {kVersion2}, .TokenStore = store, .MaxIncomingStreams = 5};
  Config copy = original.Clone();
  copy.MaxIncomingStreams = 9;
  copy.EnableDatagrams = true;
  // Extends only the copy's list: a vector is copied with its elements, so the original keeps its
  // single version.
  copy.Versions.push_back(kVersion1);
  EXPECT_EQ(original.MaxIncomingStreams, 5);
  EXPECT_FALSE(original.EnableDatagrams);
  EXPECT_EQ(original.Versions, std::vector<Version>{kVersion2});
  // The store is held by shared pointer, so both objects refer to the same one, and a token put in
  // through either is meant for both.
  EXPECT_EQ(copy.TokenStore, store);
}

}  // namespace
}  // namespace quic
