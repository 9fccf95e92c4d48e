/*
 * Drives ReadFull and WriteFull against a scripted pipe that moves a chosen number of bytes per
 * call. Each case runs the same script once as a source and once as a sink, then compares the
 * error text and, on success, the bytes moved.
 */
#include "base/full_io.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Moves at most the next scripted count of bytes per call; an unset step fails the call.
class ScriptedPipe {
 public:
  explicit ScriptedPipe(std::deque<std::optional<size_t>> steps, Bytes data = {})
      : steps_(std::move(steps)), data_(std::move(data)) {}

  // Does not check the count against the data left, so a script must not hand out more than data_
  // holds.
  Result<size_t> Read(std::span<uint8_t> buf) {
    auto n = Next(buf.size());
    if (!n) return n;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), *n, buf.begin());
    pos_ += *n;
    return n;
  }
  Result<size_t> Write(ByteSpan data) {
    auto n = Next(data.size());
    if (n) data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*n));
    return n;
  }
  const Bytes& Data() const { return data_; }

 private:
  // A step is cut to the room offered, so {6} fills six bytes in one call. An unset step stays at
  // the front and keeps failing, and a script that has run out fails the same way.
  Result<size_t> Next(size_t room) {
    if (steps_.empty() || !steps_.front()) return std::unexpected(Error("pipe broke"));
    size_t n = std::min(*steps_.front(), room);
    steps_.pop_front();
    return n;
  }

  std::deque<std::optional<size_t>> steps_;
  Bytes data_;
  size_t pos_ = 0;
};

TEST(FullIOTest, ReadAndWriteGoOnUntilEverythingMovedOrStopAtTheFirstFailure) {
  struct Case {
    std::string name;
    std::deque<std::optional<size_t>> steps;
    std::string read_error, write_error;  // empty: all six bytes move
  };
  // In the last row the zero step ends both loops after three bytes, so the final 3 is never used.
  const Case cases[] = {
      {"one call", {6}, "", ""},
      {"in pieces", {1, 2, 3}, "", ""},
      {"failure after a piece", {2, std::nullopt}, "pipe broke", "pipe broke"},
      {"nothing moved", {3, 0, 3}, "EOF", "short write: nothing written"},
  };
  const Bytes six = {1, 2, 3, 4, 5, 6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPipe source(c.steps, six);
    Bytes got(6);
    auto read = ReadFull(source, got);
    ScriptedPipe sink(c.steps);
    auto written = WriteFull(sink, six);
    EXPECT_EQ(read ? "" : read.error().Message(), c.read_error);
    EXPECT_EQ(written ? "" : written.error().Message(), c.write_error);
    if (c.read_error.empty()) {
      EXPECT_EQ(got, six);
    }
    if (c.write_error.empty()) {
      EXPECT_EQ(sink.Data(), six);
    }
  }
}

}  // namespace
}  // namespace base
