/*
 * Exercises the trace files on a real file system: names and permissions, compressed output read
 * back by the zstd program, and failures that must leave no logger or no file. The moment is fixed
 * by kMoment, so whole file names can be compared, and directory listings show what is left
 * behind. The last test puts a failing sink between the qlog writer and a real qlogger to drive
 * the abort path.
 */
#include "p2p-stack/p2p/transport/quicreuse/qlog.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "quic/qlog/writer.h"

namespace p2p::quicreuse {
namespace {

using namespace std::chrono_literals;
using ::quic::protocol::ConnectionID;
using ::quic::protocol::ParseConnectionID;
using ::quic::protocol::Perspective;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// 2024-03-05 14:07:09 UTC.
const base::WallTime kMoment = base::WallTime(std::chrono::seconds(1709647629));

// Sorted because directory iteration has no defined order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(QlogTest, TimeInFileNames) {
  struct Case {
    base::WallTime t;
    const char* text;
  };
  // Covers a whole second without a point, trailing zeros dropped, all nine digits kept, and
  // leading zeros that must stay.
  const Case cases[] = {
      {kMoment, "2024-03-05T14-07-09UTC"},
      {kMoment + 250ms, "2024-03-05T14-07-09.25UTC"},
      {kMoment + 123456789ns, "2024-03-05T14-07-09.123456789UTC"},
      {kMoment + 1ns, "2024-03-05T14-07-09.000000001UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(QlogTime(c.t), c.text);
}

TEST(QlogTest, RecordsEndUpCompressedAndTheTemporaryFileGoes) {
  base::testing::TempDir tmp;
  // Two missing levels, so the parent has to be made as well.
  const std::string dir = tmp.Join("qlogs/nested");
  const base::Bytes id_bytes = {0xde, 0xad, 0x0b};
  auto q = qloggerForDir(dir, Perspective::kClient, ParseConnectionID(id_bytes), kMoment + 250ms);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Names(dir),
            std::vector<std::string>{".log_2024-03-05T14-07-09.25UTC_client_dead0b.qlog.swp"});
  // Neither the directory nor the file is writable by others, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // 0022 is the write bit of group and others; 0755 passes under any umask, as a umask can only
  // clear bits.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  ASSERT_EQ(::stat(q->TemporaryFilename().c_str(), &st), 0);
  // 0133 adds the execute bits: 0644 & 0133 is 0.
  EXPECT_EQ(st.st_mode & 0133, 0u);

  // More than one buffer, in writes small and large.
  std::string written;
  // Records 0, 50 and 100 are 131079 bytes each and bypass the buffer; the 49 short ones between
  // two of them are buffered and must be flushed first to keep the order. The loop ends after
  // record 100, as 3 * 131079 = 393237 passes the limit of 393216. The large ones consist of 'a',
  // 'y' and 'w', so swapped blocks would show.
  for (int i = 0; written.size() < 3 * kQlogBufferSize; ++i) {
    const std::string record = i % 50 == 0 ? std::string(kQlogBufferSize + 7, 'a' + i % 26)
                                           : fmt::format("{{\"event\":{}}}\n", i);
    ASSERT_TRUE(
        q->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(record.data()), record.size()))
            .has_value());
    written += record;
  }
  ASSERT_TRUE(q->Close().has_value());
  const std::string final_name = "log_2024-03-05T14-07-09.25UTC_client_dead0b.qlog.zst";
  EXPECT_EQ(Names(dir), std::vector<std::string>{final_name});
  EXPECT_FALSE(q->Close().has_value());

  ASSERT_NE(base::testing::FindProgram("zstd"), "") << "zstd missing: run scripts/setup";
  auto out = base::testing::RunCommand(
      {"zstd", "-d", "-q", "-f", dir + "/" + final_name, "-o", tmp.Join("plain")});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // Decompressing never needs more than a 32 KiB window.
  auto frame = base::testing::RunCommand({"zstd", "-lv", dir + "/" + final_name});
  ASSERT_TRUE(frame.has_value()) << frame.error().Message();
  EXPECT_THAT(*frame, HasSubstr("Window Size: 32.0 KiB (32768 B)"));
  std::ifstream in(tmp.Join("plain"), std::ios::binary);
  const std::string plain{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(plain.size(), written.size());
  // Compared as a bool, so a mismatch does not print two strings of some 390 KB.
  EXPECT_TRUE(plain == written) << "decompressed text differs from what was written";
}

TEST(QlogTest, AServerWithAnEmptyConnectionIDAndNothingWritten) {
  base::testing::TempDir tmp;
  auto q = qloggerForDir(tmp.Path(), Perspective::kServer, ConnectionID(), kMoment);
  ASSERT_NE(q, nullptr);
  // With no record written, Close still makes a final file, and the empty ID appears as "(empty)"
  // in its name.
  ASSERT_TRUE(q->Close().has_value());
  EXPECT_EQ(Names(tmp.Path()),
            std::vector<std::string>{"log_2024-03-05T14-07-09UTC_server_(empty).qlog.zst"});
}

TEST(QlogTest, FailuresAreLoggedAndGiveNoLogger) {
  base::testing::TempDir tmp;
  const std::string file = tmp.WriteFile("a-file", "x");
  // The temporary name taken by a directory.
  const std::string blocked = tmp.Join("blocked");
  // The name must be exactly the one qloggerForDir builds for a server, the empty ID and kMoment;
  // opening a directory for writing then fails.
  std::filesystem::create_directories(blocked +
                                      "/.log_2024-03-05T14-07-09UTC_server_(empty).qlog.swp");
  struct Case {
    const char* name;
    std::string dir;
    const char* log;
  };
  // In the first case mkdir meets the regular file on the way down and stops with ENOTDIR; in the
  // second the directory exists and only open fails.
  const Case cases[] = {
      {"directory below a file", file + "/qlogs", "creating the QLOGDIR failed: "},
      {"temporary file cannot be made", blocked, "unable to create qlog file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case, so the single expected entry belongs to this case.
    p2p::log::testing::LogCapture cap;
    EXPECT_EQ(qloggerForDir(c.dir, Perspective::kServer, ConnectionID(), kMoment), nullptr);
    const auto entries = cap.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].component, "quic-utils");
    EXPECT_THAT(entries[0].message, StartsWith(c.log));
  }
}

// Passes the writes to a real qlogger until the one numbered `fail_at` (from 0), which fails
// as a full disk would.
class FailingAt final : public ::quic::qlog::Sink {
 public:
  FailingAt(std::unique_ptr<qlogger> q, int fail_at) : q_(std::move(q)), fail_at_(fail_at) {}
  base::Result<void> Write(base::ByteSpan data) override {
    // The count rises on each call, so just one write fails and later ones would pass: with
    // fail_at 4 it is the fifth.
    if (writes_++ == fail_at_) return std::unexpected(base::Errno(ENOSPC));
    return q_->Write(data);
  }
  base::Result<void> Close() override { return q_->Close(); }
  void Abort() override { q_->Abort(); }

 private:
  std::unique_ptr<qlogger> q_;
  const int fail_at_;
  int writes_ = 0;
};

// An event whose record is larger than the qlogger's buffer, so that it reaches the disk.
class Large final : public ::quic::qlog::eventDetails {
 public:
  ::quic::qlog::category Category() const override { return ::quic::qlog::category::kTransport; }
  std::string_view Name() const override { return "large"; }
  void Encode(::quic::qlog::JsonWriter& w) const override {
    // The padding alone is 131073 bytes, one more than the buffer holds.
    w.Key("padding").String(std::string(kQlogBufferSize + 1, 'x'));
  }
};

TEST(QlogTest, AFailedTraceLeavesNoFileAtAll) {
  base::testing::TempDir tmp;
  auto q = qloggerForDir(tmp.Path(), Perspective::kClient, ConnectionID(), kMoment);
  ASSERT_NE(q, nullptr);
  // Taken now, because q is moved into the sink below.
  const std::string temp = q->TemporaryFilename();
  ::quic::qlog::trace tr;
  tr.VantagePoint.Type = "client";
  tr.CommonFields.ReferenceTime = kMoment;
  const base::Time reference{};
  // Writes 0 to 3 (the header and the large event) succeed and put bytes in the temporary file
  // and in the buffer; the next event's first write fails.
  auto w = std::make_unique<::quic::qlog::writer>(std::make_unique<FailingAt>(std::move(q), 4), tr,
                                                  reference);
  w->RecordEvent(reference + 1ms, std::make_unique<Large>());
  w->RecordEvent(reference + 2ms, std::make_unique<Large>());
  ::testing::internal::CaptureStderr();
  w->Close();
  // The pattern has to match all the captured text, so the failure must be reported in exactly one
  // line.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("[0-9/: ]+ exporting qlog failed: no space left on device\n"));
  EXPECT_THAT(Names(tmp.Path()), IsEmpty()) << "the temporary file " << temp << " is left";

  // Destroying the aborted logger (with the writer) makes no compressed file either.
  w.reset();
  EXPECT_THAT(Names(tmp.Path()), IsEmpty());
}

}  // namespace
}  // namespace p2p::quicreuse
