/*
 * Checks the limit configuration from the default table through scaling to a finished limiter, and
 * the JSON forms on the way. Fake machine readers feed AutoScale, so the expected figures don't
 * depend on the host; one test lowers the real descriptor limit in a child process. Most
 * expectations come from the default table: base plus increase per GiB for counts and memory, and
 * a fraction of the descriptors for FD. The later tests turn partial configurations into concrete
 * ones and back, where 0, -1 and -2 are codes rather than amounts.
 */
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::resource_manager {
namespace {

using network::Direction;

constexpr int64_t kMaxMemory = std::numeric_limits<int64_t>::max();

// Both lambdas capture by value, so the readers stay valid after this function returns and give
// the same answer on every call.
MachineReaders Machine(int64_t memory, uint64_t fd_limit) {
  return MachineReaders{
      .total_memory = [memory]() -> base::Result<int64_t> { return memory; },
      .soft_fd_limit = [fd_limit]() -> base::Result<uint64_t> { return fd_limit; },
  };
}

// The pointers lead into the argument and hold only while it lives. The order must match BaseRows,
// because ExpectBaseCounts pairs the two lists by index.
std::vector<const BaseLimit*> Rows(const ConcreteLimitConfig& c) {
  return {&c.system,
          &c.transient,
          &c.allowlistedSystem,
          &c.allowlistedTransient,
          &c.serviceDefault,
          &c.servicePeerDefault,
          &c.protocolDefault,
          &c.protocolPeerDefault,
          &c.peerDefault,
          &c.conn,
          &c.stream};
}

// Same row order as Rows, with the Base half of each scaling row.
std::vector<const BaseLimit*> BaseRows(const ScalingLimitConfig& c) {
  return {&c.system.Base,
          &c.transient.Base,
          &c.allowlistedSystem.Base,
          &c.allowlistedTransient.Base,
          &c.serviceDefault.Base,
          &c.servicePeerDefault.Base,
          &c.protocolDefault.Base,
          &c.protocolPeerDefault.Base,
          &c.peerDefault.Base,
          &c.conn.Base,
          &c.stream.Base};
}

// Every field of every row equals the base, except FD where `fd_differs` allows it.
void ExpectBaseCounts(const ConcreteLimitConfig& got, bool fd_may_differ) {
  const auto want = BaseRows(DefaultScalingLimits());
  const auto rows = Rows(got);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A failure names the row by its index: 0 is system, 8 is peerDefault, 10 is stream.
    SCOPED_TRACE(i);
    BaseLimit a = *rows[i];
    BaseLimit b = *want[i];
    // Works on copies, so clearing FD on both sides drops that one field from the comparison and
    // leaves the limits themselves untouched.
    if (fd_may_differ) a.FD = b.FD = 0;
    EXPECT_EQ(a, b);
  }
}

TEST(LimitConfigTest, DefaultTableTraps) {
  const ScalingLimitConfig& d = DefaultScalingLimits();
  // 171966464 is 164 * 1048576, the 164 MiB per GiB of the table. The next line pins a plain 4,
  // which is bytes and not MiB.
  EXPECT_EQ(d.protocolDefault.Increase.Memory, 171966464);
  EXPECT_EQ(d.protocolPeerDefault.Increase.Memory, 4);
  // The arguments run Streams, inbound, outbound, Conns, inbound, outbound, FD, Memory.
  EXPECT_EQ(d.system.Base, BaseLimit(2048, 1024, 2048, 128, 64, 128, 256, 128 * kMiB));
  EXPECT_EQ(d.conn.Base, BaseLimit(0, 0, 0, 1, 1, 1, 1, 32 * kMiB));
  EXPECT_DOUBLE_EQ(d.peerDefault.Increase.FDFraction, 1.0 / 64);
  // The defaults carry no per-name maps. An absent map differs from an empty one, and later tests
  // rely on that.
  EXPECT_FALSE(d.service.has_value());
  EXPECT_FALSE(d.peer.has_value());
}

TEST(LimitConfigTest, AutoScaleSmallMachineKeepsBaseCountsAndSplitsDescriptors) {
  // AutoScale takes an eighth of the memory, so 1 GiB gives 128 MiB, which is not yet above the
  // scaling threshold. It takes half of the descriptors, so 1024 gives 512.
  const ConcreteLimitConfig c = AutoScale(DefaultScalingLimits(), Machine(kGiB, 1024));
  ExpectBaseCounts(c, /*fd_may_differ=*/true);
  // The shares of 512 are 1 for system (512), 0.25 for transient (128) and 1/64 for a peer (8).
  // The conn and stream rows have no fraction and keep their base of 1 and 0.
  EXPECT_EQ(c.system.FD, 512);
  EXPECT_EQ(c.transient.FD, 128);
  EXPECT_EQ(c.peerDefault.FD, 8);
  EXPECT_EQ(c.conn.FD, 1);
  EXPECT_EQ(c.stream.FD, 0);
}

TEST(LimitConfigTest, AutoScaleFourGiB) {
  const ConcreteLimitConfig c = AutoScale(DefaultScalingLimits(), Machine(4 * kGiB, 4096));
  // An eighth of 4 GiB is 512 MiB, half a GiB, so half of each increase is added: Streams 2048 +
  // 1024 = 3072, Memory 128 MiB + 512 MiB = 640 MiB. FD is the whole of 4096 / 2 = 2048.
  EXPECT_EQ(c.system, BaseLimit(3072, 1536, 3072, 192, 96, 192, 2048, 640 * kMiB));
  // Streams are 512 + 256 / 2 = 640. The connection counts have no increase and stay at 8, and FD
  // is 2048 / 64 = 32.
  EXPECT_EQ(c.peerDefault, BaseLimit(640, 320, 640, 8, 8, 8, 32, 128 * kMiB));
  // The increase of 4 bytes per GiB, halved, adds just 2 bytes.
  EXPECT_EQ(c.protocolPeerDefault.Memory, 16 * kMiB + 2);
  EXPECT_EQ(c.protocolDefault.Memory, 64 * kMiB + 171966464 / 2);
}

TEST(LimitConfigTest, ScaleThresholdIsExclusive) {
  const ScalingLimitConfig& d = DefaultScalingLimits();
  // Exactly 128 MiB still yields the bare base. With 0 descriptors FD must match as well, so the
  // base acts as its lower bound.
  ExpectBaseCounts(d.Scale(128 * kMiB, 0), /*fd_may_differ=*/false);
  const ConcreteLimitConfig above = d.Scale(128 * kMiB + 1, 0);
  // One byte over the threshold scales by the whole 128 MiB, not by the excess: 2048 * 128 / 1024
  // = 256 more streams.
  EXPECT_EQ(above.system.Streams, 2048 + 2048 * 128 / 1024);
  EXPECT_EQ(above.system.Streams, 2304);
  EXPECT_EQ(above.system.FD, 256);
}

TEST(LimitConfigTest, ScaleWrapsInsteadOfOverflowing) {
  ScalingLimitConfig c;
  c.system = {.Base = BaseLimit(std::numeric_limits<int32_t>::max(), 0, 0, 0, 0, 0, 0, kMaxMemory),
              .Increase = {.Streams = 1 << 20, .Memory = kMaxMemory, .FDFraction = 1e12}};
  // Whatever the figures, the arithmetic is two's complement and the descriptor share stays a
  // count; the sanitizer build catches any undefined step.
  const ConcreteLimitConfig got = c.Scale(kMaxMemory, std::numeric_limits<int32_t>::max());
  // The share, 2147483647 * 1e12, is far beyond 32 bits, and the result is expected to stop at the
  // largest int32.
  EXPECT_EQ(got.system.FD, std::numeric_limits<int32_t>::max());
  // Streams is not held at the maximum in the same way, so the sum must come out as some other
  // value.
  EXPECT_NE(got.system.Streams, std::numeric_limits<int32_t>::max());
}

TEST(LimitConfigTest, OpenFileLimitCases) {
  struct Case {
    const char* name;
    MachineReaders readers;
    int32_t peer_fd;
    int32_t system_fd;
    bool logs_failure;
  };
  MachineReaders failing = Machine(0, 0);
  failing.soft_fd_limit = []() -> base::Result<uint64_t> {
    return std::unexpected(base::Error("no limits here"));
  };
  // None of these readings lifts FD above its base. 200 is halved to 100, which gives a peer 100 /
  // 64, about 1.6, below 4, and system 100, below 256. "No limit" reads as -1, and -1 / 2 is 0 in
  // integer division. A failed read counts as 0.
  const Case cases[] = {
      {"200 gives the base for a peer", Machine(0, 200), 4, 256, false},
      {"no limit reads -1", Machine(0, std::numeric_limits<uint64_t>::max()), 4, 256, false},
      {"failed read", failing, 4, 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture logs;
    const ConcreteLimitConfig got = AutoScale(DefaultScalingLimits(), c.readers);
    EXPECT_EQ(got.peerDefault.FD, c.peer_fd);
    EXPECT_EQ(got.system.FD, c.system_fd);
    // Checked in both directions: the failed read must log, and the two readable limits must not.
    EXPECT_EQ(logs.Contains("failed to get fd limit"), c.logs_failure);
  }
  log::testing::LogCapture logs;
  // All 64 bits set, read as a signed number, is -1. The failed read gives 0, so the two cases can
  // be told apart here although AutoScale ends up with 0 for both.
  EXPECT_EQ(getNumFDs(Machine(0, std::numeric_limits<uint64_t>::max())), -1);
  EXPECT_EQ(getNumFDs(failing), 0);
}

TEST(LimitConfigTest, RealOpenFileLimitReader) {
  // The statement runs in a child process, so the lowered limit does not reach the other tests.
  // Exit code 2 means the limit could not be set, 1 means a wrong figure and 0 means success.
  EXPECT_EXIT(
      {
        struct rlimit l {};
        getrlimit(RLIMIT_NOFILE, &l);
        l.rlim_cur = 200;
        if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(2);
        _exit(getNumFDs() == 200 && DefaultScalingLimits().AutoScale().peerDefault.FD == 4 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LimitConfigTest, AddLimitsCreateMapsAndReplace) {
  ScalingLimitConfig c = DefaultScalingLimits();
  c.AddServiceLimit("svc", BaseLimit(1, 1, 1, 0, 0, 0, 0, 1), {});
  // The second call for the same name replaces the first, base and increase together, so the map
  // keeps one entry.
  c.AddServiceLimit("svc", BaseLimit(2, 2, 2, 0, 0, 0, 0, 2), {.Streams = 1024});
  c.AddProtocolPeerLimit("/p", BaseLimit(3, 3, 3, 0, 0, 0, 0, 3), {});
  ASSERT_TRUE(c.service.has_value());
  EXPECT_EQ(c.service->size(), 1u);
  EXPECT_FALSE(c.servicePeer.has_value());
  EXPECT_FALSE(c.protocol.has_value());

  // Present maps scale entry by entry; absent ones stay absent; an empty one stays empty.
  c.peer.emplace();
  const ConcreteLimitConfig got = c.Scale(2 * kGiB, 0);
  // 2 GiB is 2048 MiB, so the entry grows by 1024 * 2048 / 1024 = 2048 to 2050. The "/p" entry has
  // an empty increase and keeps its 3 bytes.
  EXPECT_EQ(got.service->at("svc").Streams, 2 + 1024 * 2048 / 1024);
  EXPECT_EQ(got.protocolPeer->at("/p").Memory, 3);
  EXPECT_FALSE(got.servicePeer.has_value());
  ASSERT_TRUE(got.peer.has_value());
  EXPECT_TRUE(got.peer->empty());
}

TEST(LimitConfigTest, FixedLimiterGetters) {
  ScalingLimitConfig s = DefaultScalingLimits();
  s.AddServiceLimit("known", BaseLimit(7, 7, 7, 0, 0, 0, 0, 7), {});
  log::testing::LogCapture logs;
  // Scaling by 0 memory and 0 descriptors leaves the base values, so the expected limits can be
  // read straight from the table.
  const std::shared_ptr<Limiter> limiter = NewFixedLimiter(s.Scale(0, 0));
  EXPECT_TRUE(logs.Contains("initializing new limiter with config"));
  const auto entries = logs.Entries();
  ASSERT_FALSE(entries.empty());
  ASSERT_FALSE(entries.back().fields.empty());
  EXPECT_EQ(entries.back().fields.front().first, "limits");

  const BaseLimit& d = DefaultScalingLimits().serviceDefault.Base;
  EXPECT_EQ(limiter->GetServiceLimits("unknown")->GetStreamTotalLimit(), d.Streams);
  EXPECT_EQ(limiter->GetServiceLimits("known")->GetStreamTotalLimit(), 7);
  // These compare pointers, not contents: two unknown names share one object, while two lookups of
  // a known name give different objects.
  EXPECT_EQ(limiter->GetServiceLimits("unknown"), limiter->GetServiceLimits("other"))
      << "the default row is handed out itself";
  EXPECT_NE(limiter->GetServiceLimits("known"), limiter->GetServiceLimits("known"))
      << "an entry is handed out as a copy";
  const auto stream = limiter->GetStreamLimits(peer::ID{});
  EXPECT_EQ(stream->GetStreamLimit(Direction::DirUnknown),
            stream->GetStreamLimit(Direction::DirOutbound));
  // Inbound and outbound differ here on purpose. In the stream row both are 1, so the comparison
  // above can't show which one an unknown direction takes; here 5 and 4 prove it is outbound.
  const BaseLimit asym(10, 3, 5, 10, 2, 4, 1, 1);
  EXPECT_EQ(asym.GetStreamLimit(Direction::DirUnknown), 5);
  EXPECT_EQ(asym.GetStreamLimit(Direction::DirInbound), 3);
  EXPECT_EQ(asym.GetConnLimit(Direction::DirUnknown), 4);
  EXPECT_EQ(asym.GetConnLimit(Direction::DirInbound), 2);
}

TEST(LimitConfigTest, LimitCodesFromJson) {
  struct Case {
    const char* json;
    bool memory;
    std::optional<int64_t> code;
    const char* error;
  };
  // A written 0 means "block all" and becomes -2, because 0 is the code for "default". 2147483648
  // is one above the largest int32, so it is refused as a bare number even for memory, where
  // larger values must come as decimal strings such as "8589934592".
  const Case cases[] = {
      {"0", false, -2, nullptr},
      {"\"default\"", false, 0, nullptr},
      {"\"unlimited\"", false, -1, nullptr},
      {"\"blockAll\"", false, -2, nullptr},
      {"12", false, 12, nullptr},
      {"2147483648", false, std::nullopt, "cannot unmarshal"},
      {"\"12\"", false, std::nullopt, "cannot unmarshal"},
      {"\"0\"", true, -2, nullptr},
      {"\"8589934592\"", true, 8589934592, nullptr},
      {"1048576", true, 1048576, nullptr},
      {"0", true, -2, nullptr},
      {"\"unlimited\"", true, -1, nullptr},
      {"2147483648", true, std::nullopt, "failed to unmarshal limit value: "},
      {"\"lots\"", true, std::nullopt, "invalid decimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<int64_t> got;
    if (c.memory) {
      base::Result<LimitVal64> v = ParseLimitVal64(c.json);
      // Both value types are brought to a 64-bit result, so one set of checks serves both parsers.
      got = v ? base::Result<int64_t>(v->value) : std::unexpected(v.error());
    } else {
      base::Result<LimitVal> v = ParseLimitVal(c.json);
      got = v ? base::Result<int64_t>(v->value) : std::unexpected(v.error());
    }
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), testing::HasSubstr(c.error));
      // For this wrapped memory error the text must stand at the front of the message, not merely
      // somewhere in it.
      if (c.memory && std::string_view(c.error).starts_with("failed")) {
        EXPECT_THAT(got.error().Message(), testing::StartsWith(c.error));
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.code);
  }
}

TEST(LimitConfigTest, ResourceLimitsBuildAndJson) {
  const BaseLimit base(10, 5, 6, 4, 2, 3, 9, 1000);
  // Fields left unset are 0, "default", and take the base value when built. Unlimited memory
  // becomes the largest int64.
  const ResourceLimits memory_only{.Memory = kUnlimited64};
  BaseLimit want = base;
  want.Memory = kMaxMemory;
  EXPECT_EQ(memory_only.Build(base), want);
  EXPECT_EQ(ResourceLimits::Build(nullptr, base), base);
  EXPECT_TRUE(ResourceLimits::IsDefault(nullptr));
  EXPECT_FALSE(memory_only.ToMaybeNilPtr() == std::nullopt);
  EXPECT_EQ(ResourceLimits{}.ToMaybeNilPtr(), std::nullopt);

  // A concrete 0 allows nothing, so it must turn into "blockAll"; kept as 0 it would read as
  // "default" and pick up another row's value.
  const ResourceLimits blocked = BaseLimit().ToResourceLimits();
  nlohmann::ordered_json j = blocked;
  EXPECT_EQ(j.dump(),
            R"({"Streams":"blockAll","StreamsInbound":"blockAll","StreamsOutbound":"blockAll",)"
            R"("Conns":"blockAll","ConnsInbound":"blockAll","ConnsOutbound":"blockAll",)"
            R"("FD":"blockAll","Memory":"blockAll"})");
  // In the partial form memory is written as a decimal string and the other fields as numbers. A
  // concrete limit, below, writes memory as a number too, and leaves out its zero fields.
  nlohmann::ordered_json mixed = ResourceLimits{.Streams = {12}, .Memory = {1 << 20}};
  EXPECT_EQ(mixed.dump(), R"({"Streams":12,"Memory":"1048576"})");
  nlohmann::ordered_json limit = BaseLimit(0, 1, 0, 0, 0, 0, 0, 5);
  EXPECT_EQ(limit.dump(), R"({"StreamsInbound":1,"Memory":5})");

  ResourceLimits partial{.Streams = {3}};
  // Apply fills only fields still at default: Streams keeps its 3 against the other's 4, and the
  // unset FD takes unlimited.
  partial.Apply(ResourceLimits{.Streams = {4}, .FD = kUnlimited});
  EXPECT_EQ(partial, (ResourceLimits{.Streams = {3}, .FD = kUnlimited}));
}

TEST(LimitConfigTest, PartialConfigRoundTripAndBuild) {
  const peer::ID p = *peer::Decode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  base::Result<PartialLimitConfig> parsed = ParsePartialLimitConfig(
      R"({"System":{"Conns":0,"Memory":"unlimited"},"Peer":{")" + p.String() +
      R"(":{"Streams":5}},"Service":{"s":{"FD":2}},"Protocol":{}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->System.Conns, kBlockAllLimit);
  nlohmann::ordered_json written = *parsed;
  // The output follows the writer's own order, so Service precedes Peer although the input had
  // them the other way round. The empty Protocol map is not written.
  EXPECT_EQ(written.dump(), R"({"System":{"Conns":"blockAll","Memory":"unlimited"},)"
                            R"("Service":{"s":{"FD":2}},"Peer":{")" +
                                p.String() + R"(":{"Streams":5}}})");

  const ConcreteLimitConfig defaults = DefaultScalingLimits().Scale(0, 0);
  const ConcreteLimitConfig built = parsed->Build(defaults);
  EXPECT_EQ(built.system.Conns, 0);
  EXPECT_EQ(built.system.Memory, kMaxMemory);
  EXPECT_EQ(built.system.Streams, defaults.system.Streams);
  EXPECT_EQ(built.peer->at(p).Streams, 5);
  EXPECT_EQ(built.peer->at(p).Memory, defaults.peerDefault.Memory) << "falls back on the row";
  EXPECT_EQ(built.service->at("s").FD, 2);
  ASSERT_TRUE(built.protocol.has_value()) << "a present partial map makes the map";
  EXPECT_FALSE(built.servicePeer.has_value());

  // Back to the partial form: every row present, maps as they were.
  const PartialLimitConfig again = built.ToPartialLimitConfig();
  // The way back restores the codes: 0 becomes "block all" and the largest int64 becomes
  // unlimited.
  EXPECT_EQ(again.System.Conns, kBlockAllLimit);
  EXPECT_EQ(again.System.Memory, kUnlimited64);
  EXPECT_FALSE(again.ServicePeer.has_value());

  PartialLimitConfig mine;
  mine.Service.emplace();
  (*mine.Service)["s"] = ResourceLimits{.Streams = {1}};
  mine.ServiceDefault = ResourceLimits{.FD = {9}};
  PartialLimitConfig other;
  other.Protocol.emplace();
  (*other.Protocol)["/x"] = ResourceLimits{.Conns = {2}};
  mine.Apply(other);
  // The entry's missing FD is filled from mine's own ServiceDefault, since other has neither a
  // Service map nor a service default. Streams was set and stays 1.
  EXPECT_EQ(mine.Service->at("s"), (ResourceLimits{.Streams = {1}, .FD = {9}}));
  ASSERT_TRUE(mine.Protocol.has_value());
  EXPECT_EQ(mine.Protocol->at("/x").Conns, LimitVal{2});

  // A bad field or an undecodable peer key fails the whole parse; no partly filled configuration
  // comes back.
  EXPECT_FALSE(ParsePartialLimitConfig(R"({"System":{"Memory":2147483648}})").has_value());
  EXPECT_FALSE(ParsePartialLimitConfig(R"({"Peer":{"not-a-peer":{}}})").has_value());
}

}  // namespace
}  // namespace p2p::resource_manager
