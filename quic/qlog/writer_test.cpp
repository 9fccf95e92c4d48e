/*
 * Runs the writer with its real task and queue against a sink held in memory, and checks what
 * reaches the sink, in what order, and how the trace ends. The fixture fixes the clock and the
 * trace's fields so that the header is a known string. Tests set the failure and blocking switches
 * in SinkState before Start, since the task begins to write at once. They read the recorded writes
 * after the writer's Close, which has joined the task, so they need no lock there.
 */
#include "quic/qlog/writer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/event.h"
#include "base/task.h"
#include "base/testing/hex.h"
#include "quic/qlog/frame.h"
#include "quic/qlog/packet_header.h"

namespace quic::qlog {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// Records what the writer hands it; can fail a given write or the close, and can hold writes
// until released.
struct SinkState {
  // Guards what the sink's methods record; the switches are set before the writer starts and stay
  // as they are.
  std::mutex mu;
  std::vector<std::string> writes;
  // Counts failed writes too, so it can exceed the size of writes.
  int attempts = 0;
  // Attempts count from 0, so the default -1 matches none of them.
  int fail_write = -1;  // the index of the write attempt that fails
  bool fail_close = false;
  bool closed = false;
  bool aborted = false;
  bool block = false;
  base::Event entered;   // a write has begun
  base::Event released;  // blocked writes may go on

  std::string All() {
    std::lock_guard lock(mu);
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }
};

class FakeSink final : public Sink {
 public:
  explicit FakeSink(std::shared_ptr<SinkState> s) : s_(std::move(s)) {}
  base::Result<void> Write(base::ByteSpan data) override {
    // Fired before the wait, so a test can tell that the task is held inside a write.
    s_->entered.Fire();
    // Waits before taking the mutex, so that a held write does not also block a test that reads
    // the state.
    if (s_->block) (void)s_->released.Wait(base::Background());
    std::lock_guard lock(s_->mu);
    // Compares the index before the increment: fail_write 0 fails the first write, the header. A
    // failed write is counted but not stored.
    if (s_->attempts++ == s_->fail_write) return std::unexpected(base::Error("disk full"));
    s_->writes.emplace_back(data.begin(), data.end());
    return {};
  }
  base::Result<void> Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    if (s_->fail_close) return std::unexpected(base::Error("file already closed"));
    return {};
  }
  void Abort() override {
    std::lock_guard lock(s_->mu);
    s_->aborted = true;
  }

 private:
  // Shared with the test, because the writer owns the sink and destroys it while the test still
  // has the state to inspect.
  std::shared_ptr<SinkState> s_;
};

// An event that shows one number.
class Numbered final : public eventDetails {
 public:
  explicit Numbered(int n) : n_(n) {}
  category Category() const override { return category::kTransport; }
  std::string_view Name() const override { return "numbered"; }
  void Encode(JsonWriter& w) const override { w.Key("n").Int(n_); }

 private:
  int n_;
};

// A packet-like event with a header and frames, copied when it is made.
class Sent final : public eventDetails {
 public:
  Sent(packetHeader h, frames f) : h_(std::move(h)), f_(std::move(f)) {}
  category Category() const override { return category::kTransport; }
  std::string_view Name() const override { return "packet_sent"; }
  void Encode(JsonWriter& w) const override {
    // The header's Encode writes members only, so the braces are added here; the frames write
    // their own array after the key.
    w.Key("header").BeginObject();
    h_.Encode(w);
    w.EndObject();
    w.Key("frames");
    f_.Encode(w);
  }

 private:
  packetHeader h_;
  frames f_;
};

class QlogWriterTest : public ::testing::Test {
 protected:
  QlogWriterTest() {
    // In milliseconds, so the header must show exactly 1700000000500 as its reference time.
    clock_.SetWall(base::WallTime(std::chrono::milliseconds(1'700'000'000'500)));
    tr_.VantagePoint.Type = "client";
    tr_.CommonFields.ODCID =
        protocol::ParseConnectionID(base::testing::FromHex("0102030405060708"));
    tr_.CommonFields.GroupID = tr_.CommonFields.ODCID;
    tr_.CommonFields.ReferenceTime = clock_.WallNow();
  }

  std::unique_ptr<writer> Start() {
    // The clock is not moved between the constructor and here, so Now and the header's wall time
    // stand for the same instant.
    return std::make_unique<writer>(std::make_unique<FakeSink>(state_), tr_, clock_.Now());
  }

  base::ManualClock clock_;
  trace tr_;
  std::shared_ptr<SinkState> state_ = std::make_shared<SinkState>();
};

// The code version is "(devel)" because the tests expect a build that recorded no version.
constexpr std::string_view kHeader =
    "\x1e{\"qlog_format\":\"JSON-SEQ\",\"qlog_version\":\"0.3\",\"title\":\"velmora qlog\","
    "\"configuration\":{\"code_version\":\"(devel)\"},\"trace\":{\"vantage_point\":{\"type\":"
    "\"client\"},\"common_fields\":{\"ODCID\":\"0102030405060708\",\"group_id\":"
    "\"0102030405060708\",\"reference_time\":1700000000500,\"time_format\":\"relative\"}}}\n";

TEST_F(QlogWriterTest, AnEmptyTraceIsTheHeaderRecordInOneWrite) {
  // The temporary writer is destroyed at the end of this statement, so its destructor calls Close
  // a second time, which must do nothing.
  Start()->Close();
  ASSERT_EQ(state_->writes.size(), 1u);
  EXPECT_EQ(state_->writes[0], kHeader);
  EXPECT_TRUE(state_->closed);
  EXPECT_FALSE(state_->aborted);
}

TEST_F(QlogWriterTest, EventsCarryTheirTimeSinceTheReference) {
  auto w = Start();
  // 1500 microseconds are 1.5 ms, which shows that fractions of a millisecond survive.
  w->RecordEvent(clock_.Now() + 1500us, std::make_unique<Numbered>(1));
  w->RecordEvent(clock_.Now() + 3ms, std::make_unique<Numbered>(2));
  w->Close();
  // Write 0 is the header; the first event takes 1 to 3 and the second 4 to 6, so its JSON is at
  // 5.
  ASSERT_EQ(state_->writes.size(), 7u) << "the header, then three writes per event";
  EXPECT_EQ(state_->writes[1], "\x1e");
  EXPECT_EQ(state_->writes[2], R"({"time":1.5,"name":"transport:numbered","data":{"n":1}})");
  EXPECT_EQ(state_->writes[3], "\n");
  EXPECT_EQ(state_->writes[5], R"({"time":3,"name":"transport:numbered","data":{"n":2}})");
}

TEST_F(QlogWriterTest, EventsQueuedBeforeCloseAllReachTheSink) {
  auto w = Start();
  // 150 events, three times what the queue holds, so the test also covers a producer that may have
  // to wait for room.
  constexpr int kEvents = 3 * writer::kQueueSize;
  for (int i = 0; i < kEvents; ++i) w->RecordEvent(clock_.Now(), std::make_unique<Numbered>(i));
  w->Close();
  ASSERT_EQ(state_->writes.size(), 1u + 3 * kEvents);
  for (int i = 0; i < kEvents; ++i) {
    // Event i has its separator at 1 + 3i and its JSON one later: event 0 at 2, event 149 at 449.
    EXPECT_EQ(nlohmann::json::parse(state_->writes[2 + 3 * i])["data"]["n"], i);
  }
  w->RecordEvent(clock_.Now(), std::make_unique<Numbered>(-1));  // too late: dropped
  EXPECT_EQ(state_->writes.size(), 1u + 3 * kEvents);
}

TEST_F(QlogWriterTest, AFailedHeaderEndsTheOutputWithoutHoldingProducers) {
  state_->fail_write = 0;
  auto w = Start();
  {
    // 200 events are far more than the queue's 50. If the task stopped popping after the failed
    // header, the producer would stick at the 51st.
    base::Task producer([&](const base::Context&) {
      for (int i = 0; i < 200; ++i) w->RecordEvent(clock_.Now(), std::make_unique<Numbered>(i));
    });
    // The time limit turns a stuck producer into a failed assertion.
    ASSERT_TRUE(producer.WaitFor(30s)) << "producers held up by a failed trace";
  }
  ::testing::internal::CaptureStderr();
  w->Close();
  w.reset();  // a second close, by the destructor, reports nothing more
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "exporting qlog failed: disk full\n"));
  EXPECT_EQ(state_->attempts, 1) << "nothing is written after the failed header";
  EXPECT_TRUE(state_->writes.empty());
  EXPECT_TRUE(state_->aborted);
  EXPECT_FALSE(state_->closed);
}

TEST_F(QlogWriterTest, AFailedEventWriteSkipsTheRestOfTheTrace) {
  // Attempt 0 is the header and attempt 1 the event's separator.
  state_->fail_write = 2;  // the JSON of the first event
  auto w = Start();
  w->RecordEvent(clock_.Now(), std::make_unique<Numbered>(1));
  w->RecordEvent(clock_.Now(), std::make_unique<Numbered>(2));
  ::testing::internal::CaptureStderr();
  w->Close();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("disk full"));
  // Attempts 0 to 2 only: the first event's line feed and the whole second event are skipped, and
  // the unfinished record is why the sink is aborted.
  EXPECT_EQ(state_->attempts, 3);
  EXPECT_TRUE(state_->aborted);
}

TEST_F(QlogWriterTest, AFailedCloseIsReportedTheSameWay) {
  state_->fail_close = true;
  auto w = Start();
  ::testing::internal::CaptureStderr();
  w->Close();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("[0-9/: ]+ exporting qlog failed: file already closed\n"));
  EXPECT_TRUE(state_->closed);
  // Every write succeeded, so the writer chose Close, and a failure there does not lead to an
  // Abort as well.
  EXPECT_FALSE(state_->aborted);
}

TEST_F(QlogWriterTest, ASlowSinkMakesTheProducerBeyondTheQueueWait) {
  state_->block = true;
  auto w = Start();
  ASSERT_TRUE(state_->entered.WaitFor(30s));  // the task is held in the header's write
  // The task writes the header before its first Pop, so while it is held there nothing leaves the
  // queue and exactly 50 events fit without waiting.
  for (size_t i = 0; i < writer::kQueueSize; ++i) {
    w->RecordEvent(clock_.Now(), std::make_unique<Numbered>(static_cast<int>(i)));
  }
  {
    // Recorded from a task of its own, because this call is meant to block and the test must go on
    // to release the sink.
    base::Task extra([&](const base::Context&) {
      w->RecordEvent(clock_.Now(), std::make_unique<Numbered>(50));
    });
    EXPECT_FALSE(extra.WaitFor(50ms)) << "the 51st event did not wait for room";
    // Lets the header's write finish; the task then pops an event, which makes room for the
    // waiting one.
    state_->released.Fire();
    ASSERT_TRUE(extra.WaitFor(30s));
  }
  w->Close();
  // The header and three writes for each of 51 events, 154 in all: the event that waited was not
  // lost.
  EXPECT_EQ(state_->writes.size(), 1u + 3 * (writer::kQueueSize + 1));
}

TEST_F(QlogWriterTest, EveryRecordOfATraceParses) {
  wire::ExtendedHeader hdr;
  hdr.Type = protocol::PacketType::kInitial;
  hdr.Version = protocol::Version{1};
  hdr.DestConnectionID = tr_.CommonFields.ODCID;
  auto close = std::make_unique<wire::ConnectionCloseFrame>();
  // A tab and a control byte, which must be escaped for the record to parse and must read back
  // unchanged.
  close->ReasonPhrase = "tab\there \x01";
  const std::vector<logging::Frame> fs = {logging::CryptoFrame{.Offset = 0, .Length = 300},
                                          close.get(), wire::AckFrame{}};
  auto w = Start();
  w->RecordEvent(clock_.Now() + 7ms, std::make_unique<Sent>(transformLongHeader(hdr), frames(fs)));
  // Frees the frame that fs points to, possibly before the task has encoded the event, so the
  // event has to hold its own copy of the reason.
  close.reset();
  w->Close();
  const std::string all = state_->All();
  std::vector<nlohmann::json> records;
  size_t start = 0;
  while (start < all.size()) {
    ASSERT_EQ(all[start], '\x1e');
    // The first line feed ends the record, since one inside a JSON string would be written as an
    // escape.
    const size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    records.push_back(nlohmann::json::parse(all.substr(start + 1, end - start - 1)));
    start = end + 1;
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["qlog_format"], "JSON-SEQ");
  EXPECT_EQ(records[0]["qlog_version"], "0.3");
  EXPECT_EQ(records[1]["time"], 7);
  EXPECT_EQ(records[1]["data"]["frames"][1]["reason"], "tab\there \x01");
}

}  // namespace
}  // namespace quic::qlog
