/*
 * Runs a trace with an in-memory reporter and with a gzip file in the temp directory, then
 * compares what came out with exact texts. The file tests follow one order: Start, events, Close,
 * and only then Gunzip, because Close returns after the writer's last pass. The last two tests
 * call the scope and time formatting directly, without a trace.
 */
#include "p2p-stack/p2p/host/resource-manager/trace.h"

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"

namespace p2p::resource_manager {
namespace {

using network::Direction;

// Keeps each event as its type, a space and its scope name, so a test can compare kinds and order
// in one list.
class Collected final : public TraceReporter {
 public:
  void ConsumeEvent(const TraceEvt& evt) override {
    std::lock_guard lock(mu);
    // The start event has no scope name, so its entry is "start " with the trailing space.
    types.push_back(std::string(evt.Type) + " " + evt.Name);
  }
  base::Mutex mu;
  std::vector<std::string> types;
};

// Decompresses the whole file first, then splits it. getline drops each newline, so a final
// newline adds no empty line and the line count equals the event count.
std::vector<std::string> Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  std::string all;
  char buf[4096];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  gzclose(f);
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The process id keeps test processes running side by side apart; `name` does the same for tests
// within one process.
std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "-" + std::to_string(getpid()) + ".json.gz"))
      .string();
}

// Built on first use, shared by the tests and deliberately never destroyed, so it takes no part in
// the order of destruction at exit.
const std::shared_ptr<Limiter>& TheLimiter() {
  static const auto& l =
      *new std::shared_ptr<Limiter>(NewFixedLimiter(DefaultScalingLimits().Scale(0, 0)));
  return l;
}

TEST(TraceTest, ZeroChangesArePushedNowhere) {
  trace t;
  auto seen = std::make_shared<Collected>();
  t.AddReporter(seen);
  ASSERT_TRUE(t.Start(*TheLimiter()).has_value());
  // The next four calls change nothing. AddStreams and AddConns pass non-zero counts, which shows
  // that the deltas decide, not the totals.
  t.ReserveMemory("system", 1, 0, 0);
  t.ReleaseMemory("system", 0, 0);
  t.AddStreams("system", 0, 0, 1, 1);
  t.AddConns("system", 0, 0, 0, 1, 1, 1);
  t.AddStream("system", Direction::DirInbound, 1, 0);
  // One connection goes away, so this is recorded although no descriptor is involved and every
  // remaining count is 0.
  t.RemoveConn("conn-1", Direction::DirOutbound, false, 0, 0, 0);
  EXPECT_THAT(seen->types,
              ::testing::ElementsAre("start ", "add_stream system", "remove_conn conn-1"));
  ASSERT_TRUE(t.Close().has_value()) << "no file: Close returns at once";
  t.DestroyScope("system");
  EXPECT_EQ(seen->types.size(), 3u) << "events after Close are dropped";
}

TEST(TraceTest, FileHoldsOneEscapedJsonObjectPerLine) {
  const std::string path = TempPath("rcmgr-trace");
  {
    trace t(path);
    ASSERT_TRUE(t.Start(*TheLimiter()).has_value());
    // Sets only the first field, 1, and the last, 5; the zero fields must be missing from the
    // JSON, as checked below.
    t.CreateScope("protocol:/a<b>&c", BaseLimit(1, 0, 0, 0, 0, 0, 0, 5));
    t.AddConn("conn-7", Direction::DirInbound, true, 1, 0, 1);
    t.ReserveMemory("service:libp2p.identify.peer:QmPeer", 255, 10, 10);
    ASSERT_TRUE(t.Close().has_value());
  }
  const std::vector<std::string> lines = Gunzip(path);
  std::filesystem::remove(path);
  // The start event and the three calls, one line each.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(R"(\{"Time":"[^"]+","Type":"start","Limit":\{\}\})"));
  // The escapes must appear in both the Scope object and the Name, since each repeats the protocol
  // text.
  EXPECT_THAT(
      lines[1],
      ::testing::HasSubstr(
          R"("Type":"create_scope","Scope":{"Class":"protocol","Protocol":"/a\u003cb\u003e\u0026c"},"Name":"protocol:/a\u003cb)"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("Limit":{"Streams":1,"Memory":5}})"));
  const auto conn = nlohmann::json::parse(lines[2]);
  // The "conn-" prefix becomes the class and only "7" is left as the value.
  EXPECT_EQ(conn["Scope"].dump(), R"({"Class":"conn","Conn":"7"})");
  EXPECT_EQ(conn["DeltaIn"], 1);
  EXPECT_EQ(conn["Delta"], 1);
  EXPECT_FALSE(conn.contains("DeltaOut"));
  // The name is split before ".peer:", so the dot inside "libp2p.identify" stays part of the
  // service.
  EXPECT_THAT(
      lines[3],
      ::testing::HasSubstr(
          R"("Scope":{"Class":"service-peer","Service":"libp2p.identify","Peer":"QmPeer"})"));
}

// A scope name without a class cannot be encoded: the writer logs one error and stops, while Close
// still succeeds and the file remains readable.
TEST(TraceTest, UnclassifiableScopeEndsTheFile) {
  const std::string path = TempPath("rcmgr-trace-span");
  log::testing::LogCapture logs;
  {
    trace t(path);
    ASSERT_TRUE(t.Start(*TheLimiter()).has_value());
    t.CreateScope("system.span-1", BaseLimit());
    ASSERT_TRUE(t.Close().has_value());
  }
  EXPECT_EQ(logs.Count("error writing rcmgr trace: unrecognized scope: system.span-1"), 1u);
  const std::vector<std::string> lines = Gunzip(path);
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 1u) << "the file ends cleanly after the start event";

  // The file is opened during Start, so a missing directory shows up there and not in the
  // constructor.
  trace unopenable("/nonexistent-dir/trace.json.gz");
  EXPECT_FALSE(unopenable.Start(*TheLimiter()).has_value());
}

TEST(TraceTest, ScopeClasses) {
  struct Case {
    const char* name;
    const char* json;
  };
  // The two span cases differ: after "conn-" the rest is taken whole, giving "7.span-1", while
  // ".span:3" after a peer becomes a Span of its own.
  const Case cases[] = {
      {"transient", R"({"Class":"transient"})"},
      {"stream-3", R"({"Class":"stream","Stream":"3"})"},
      {"peer:Qm1", R"({"Class":"peer","Peer":"Qm1"})"},
      {"service:s", R"({"Class":"service","Service":"s"})"},
      {"protocol:/p.peer:Qm1", R"({"Class":"protocol-peer","Protocol":"/p","Peer":"Qm1"})"},
      {"conn-7.span-1", R"({"Class":"conn","Conn":"7.span-1"})"},
      {"peer:Qm1.span:3", R"({"Class":"peer","Peer":"Qm1","Span":"3"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = scopeClassJSON(c.name);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->dump(), c.json);
  }
  EXPECT_EQ(scopeClassJSON("system.span-1").error().Message(), "unrecognized scope: system.span-1");
}

// Each check runs in a child process, since TZ is process-wide and a change would leak into other
// tests. The 120 ms print as ".12", without the trailing zero.
TEST(TraceTest, TimeInUtcAndWithAnOffset) {
  const base::WallTime t{std::chrono::seconds(1700000000) + std::chrono::milliseconds(120)};
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        tzset();
        _exit(FormatTraceTime(t) == "2023-11-14T22:13:20.12Z" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // POSIX writes the offset with the sign reversed, so "-1:30" means 1:30 ahead of UTC: 22:13:20
  // becomes 23:43:20, and a whole second prints no fraction.
  EXPECT_EXIT(
      {
        setenv("TZ", "<+0130>-1:30", 1);
        tzset();
        _exit(FormatTraceTime(base::WallTime{std::chrono::seconds(1700000000)}) ==
                      "2023-11-14T23:43:20+01:30"
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace p2p::resource_manager
