/*
 * Covers the path from a log call to the shipper and the JSON form of what is shipped. Field
 * mapping is checked on the static conversion alone, without a queue or thread. The shipper test
 * connects a logger, hook, queue and sending callback, and lets the callback log too, to show that
 * this does not feed back into the queue. The JSON test sets the process time zone so that the
 * expected local times are fixed.
 */
#include "internal/logger/controller_hook.h"

#include <future>

#include <gtest/gtest.h>

#include "internal/logger/shipper.h"
#include "internal/logger/testing/capture_output.h"

namespace zerla::logger {
namespace {

TEST(ControllerHookTest, FieldsBecomeMessageProgramAndFunction) {
  struct Case {
    const char* name;
    Fields fields;
    std::string message, program, function;
  };
  const Case cases[] = {
      {"module and fn follow the message",
       {{"module", "cli"}, {"fn", "up"}},
       "msg, module: cli, fn: up",
       "",
       ""},
      {"text Program and Function fill their own keys",
       {{"Program", "dataplane"}, {"Function", "pkt_handler"}, {"module", "dataplane"}},
       "msg, module: dataplane",
       "dataplane",
       "pkt_handler"},
      {"non-text Program is neither shipped nor appended",
       {{"Program", 5}, {"Function", true}},
       "msg",
       "",
       ""},
      {"values in their text form",
       {{"err", base::Error("refused")}, {"n", 3}, {"ok", false}},
       "msg, err: refused, n: 3, ok: false",
       "",
       ""},
  };
  const auto now = std::chrono::system_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEntery got = ControllerHook::MakeLogEntery(
        Entry{.level = Level::kWarning, .message = "msg", .time = {}, .fields = c.fields}, now);
    EXPECT_EQ(got.Level, 3u);
    EXPECT_EQ(got.Message, c.message);
    EXPECT_EQ(got.Program, c.program);
    EXPECT_EQ(got.Function, c.function);
    EXPECT_EQ(got.CreatedAt, now);
  }
}

TEST(ControllerHookTest, ShipsPanicToInfoOnly) {
  ControllerHook hook(ProcessLogQueue());
  EXPECT_EQ(hook.Levels(), (std::vector<Level>{Level::kPanic, Level::kFatal, Level::kError,
                                               Level::kWarning, Level::kInfo}));
}

TEST(LogShipperTest, SendsInOrderAndWhatItLogsItselfSkipsTheQueue) {
  LogQueue queue(kLogQueueCapacity, std::chrono::seconds(5));
  auto capture = std::make_unique<testing::CaptureOutput>();
  auto* output = capture.get();
  auto logger = std::make_shared<Logger>(std::move(capture), Level::kInfo,
                                         std::make_unique<SyslogFormatter>("ZerlaAgent", nullptr));
  logger->AddHook(std::make_unique<ControllerHook>(queue));
  // Bound to the local logger, so neither the test nor the callback writes through the
  // process-wide one.
  EntryBuilder log({{"module", "test"}}, logger);

  std::vector<std::string> sent;
  std::promise<void> done;
  {
    // Declared after sent and done, which its callback uses, and destroyed at the end of this
    // block, before sent is read below.
    LogShipper shipper(queue, [&](const LogEntery& entry) {
      sent.push_back(entry.Message);
      // The HTTP client logs from here when a post fails; that must not come back to the queue.
      log.Info("post failed");
      if (sent.size() == 2) done.set_value();
    });
    log.Info("first");
    log.Info("second");
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"first, module: test", "second, module: test"}));
  EXPECT_EQ(queue.Size(), 0u);
  // Two lines from the test and two from the callback make four; the callback logs before it
  // signals, so both of its lines exist by now.
  EXPECT_EQ(output->Lines().size(), 4u) << "the shipper's own entries are still written";
}

TEST(LogEnteryTest, JsonCarriesTheFiveKeysInOrder) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ, so tzset must follow each change to the variable.
  tzset();
  // ID and IsDiagnose hold non-default values here so that the exact dump would show them if they
  // were serialised.
  LogEntery entry{.ID = 7,
                  .Level = 4,
                  .Message = "m",
                  .Program = "p",
                  .Function = "f",
                  .CreatedAt = base::WallTime(std::chrono::seconds(1767621787)) +
                               std::chrono::nanoseconds(120000000),
                  .IsDiagnose = true};
  EXPECT_EQ(nlohmann::ordered_json(entry).dump(),
            R"({"level":4,"message":"m","program":"p","function":"f",)"
            R"("createdAt":"2026-01-05T14:03:07.12Z"})");
  EXPECT_EQ(FormatRFC3339Nano(base::WallTime(std::chrono::seconds(1767621787))),
            "2026-01-05T14:03:07Z");
  // EST5 means five hours behind UTC, so 14:03:07 becomes 09:03:07, and a single nanosecond needs
  // all nine digits.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(base::WallTime(std::chrono::seconds(1767621787)) +
                              std::chrono::nanoseconds(1)),
            "2026-01-05T09:03:07.000000001-05:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zerla::logger
